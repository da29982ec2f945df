#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/listener.h"
#include "engine/sound_source.h"

namespace vantor {
namespace {

constexpr int kWrites = 300000;
constexpr int kReaders = 2;
constexpr float kStep = 1e-3f;  // radians between two written poses
constexpr float kFloatRounding = 1e-5f;

// Write k: position (k, 0, 0), facing k·kStep to the left of +z. A pose read back names its k by its
// position, so a mixture of two writes shows as a rotation that belongs to another k.
Eigen::Matrix4f WrittenPose(int k) {
  const float angle = static_cast<float>(k) * kStep;
  const float position[3] = {static_cast<float>(k), 0, 0};
  const float front[3] = {std::sin(angle), 0, std::cos(angle)};
  const float up[3] = {0, 1, 0};
  return MakePoseFromFrontUp(position, front, up);
}

std::string Check(const Eigen::Matrix4f& pose, int& lastK) {
  const Eigen::Matrix3f rotation = pose.topLeftCorner<3, 3>();
  if (!(rotation.transpose() * rotation).isIdentity(kFloatRounding)) return "not orthonormal";
  const int k = static_cast<int>(std::lround(pose(0, 3)));
  if (k < lastK) return "went back in time";
  lastK = k;
  if (!pose.isApprox(WrittenPose(k), kFloatRounding)) return "mixture of two poses at k = " + std::to_string(k);
  return {};
}

// One writer, several readers: more readers make more copies that two writes can overtake.
template <typename Write, typename Read>
void RunOneWriterManyReaders(Write write, Read read) {
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<std::string> faults(kReaders);
  std::vector<int> reads(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      int lastK = 0;
      while (!done.load(std::memory_order_relaxed) && faults[r].empty()) {
        faults[r] = Check(read(), lastK);
        if (++reads[r] == 1) started.fetch_add(1);
      }
    });
  }
  // On a loaded machine the readers may start late; the writes only count once every reader reads.
  while (started.load() < kReaders) std::this_thread::yield();
  for (int k = 1; k <= kWrites; ++k) write(k);
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(faults[r], "");
    EXPECT_GT(reads[r], 0);
  }
}

TEST(PoseHandOverStress, TheListenerReaderSeesOnlyWholeWrittenPoses) {
  OmniListener listener(WrittenPose(0));
  RunOneWriterManyReaders([&](int k) { listener.SetTransform(WrittenPose(k).data()); },
                        [&] { return listener.GetTransform(); });
}

TEST(PoseHandOverStress, TheSourceReaderSeesOnlyWholeWrittenPoses) {
  const float origin[3] = {0, 0, 0};
  const float front[3] = {0, 0, 1};
  const float up[3] = {0, 1, 0};
  const float energy[4] = {1, 1, 1, 1};
  DirectiveSoundSource source(origin, front, up, energy, 0.1f, 0, 0.0f, 1.0f, 1.0f);
  RunOneWriterManyReaders(
      [&](int k) {
        const Eigen::Matrix4f pose = WrittenPose(k);
        const Eigen::Vector3f position = pose.block<3, 1>(0, 3);
        const Eigen::Vector3f f = pose.block<3, 1>(0, 2);
        const Eigen::Vector3f u = pose.block<3, 1>(0, 1);
        source.SetPose(position.data(), f.data(), u.data());
      },
      [&] { return source.GetTransform(); });
}

}  // namespace
}  // namespace vantor
