/*
 * A processor is built from a source record and a sound source, then changed through StoreConfig,
 * and the tests watch its encoder. The record's mode decides whether an encoder exists at all,
 * while the second argument of StoreConfig decides whether an existing encoder takes over the
 * record's Doppler setting. The processor reads its own copy of the record, so a caller may reuse
 * or alter the one it passed in.
 */
#include "engine/free_field_object_processor.h"

#include <gtest/gtest.h>

#include <memory>

#include "ambisonics/ambisonic_encoder.h"
#include "engine/sound_source.h"

namespace {

constexpr std::size_t kRate = 48000;
constexpr std::size_t kFrames = 128;
constexpr std::size_t kOrder = 3;

std::shared_ptr<vantor::DirectiveSoundSource> MakeSource() {
  const float position[3] = {0, 0, 1};
  const float front[3] = {0, 0, 1};
  const float up[3] = {0, 1, 0};
  const float energy[4] = {1, 1, 1, 1};
  return std::make_shared<vantor::DirectiveSoundSource>(position, front, up, energy, 0.1f, 3, 0.0f, 1.0f, 1.0f);
}

TEST(FreeFieldObjectProcessorTest, OnlySpatialisedSourcesHaveAnEncoder) {
  vantor::SourceConfig record;
  record.mode = 1;
  record.doppler = true;
  // Doppler is requested but mode 1 has no encoder to apply it to, so the setting can only wait in
  // the record.
  vantor::FreeFieldObjectProcessor plain(kRate, kFrames, kOrder, 3, record, MakeSource());
  EXPECT_EQ(nullptr, plain.encoder);
  EXPECT_EQ(nullptr, plain.LiveEncoder());
  EXPECT_EQ(1u, plain.RenderMode());

  // Switching to spatialised builds the encoder here, on the control thread, with the stored Doppler.
  record.mode = 0;
  // The argument is false, yet the encoder below has Doppler on: a newly built encoder takes the
  // setting from the record, and false only shields one that already exists.
  plain.StoreConfig(record, false);
  ASSERT_NE(nullptr, plain.encoder);
  EXPECT_EQ(plain.encoder.get(), plain.LiveEncoder());
  EXPECT_EQ(kOrder, plain.encoder->GetOrder());
  EXPECT_TRUE(plain.encoder->IsDopplerEnabled());
  EXPECT_EQ(0u, plain.RenderMode());
}

TEST(FreeFieldObjectProcessorTest, DopplerFollowsTheRecordWhenAsked) {
  vantor::SourceConfig record;
  record.doppler = true;
  // The default record is spatialised, so the encoder is there from construction.
  vantor::FreeFieldObjectProcessor processor(kRate, kFrames, kOrder, 3, record, MakeSource());
  ASSERT_NE(nullptr, processor.encoder);
  EXPECT_TRUE(processor.encoder->IsDopplerEnabled());
  record.doppler = false;
  processor.StoreConfig(record, false);
  EXPECT_TRUE(processor.encoder->IsDopplerEnabled()) << "a record without the Doppler bit keeps the encoder's state";
  processor.StoreConfig(record, true);
  EXPECT_FALSE(processor.encoder->IsDopplerEnabled());
}

TEST(FreeFieldObjectProcessorTest, KeepsAnIndependentCopyOfTheRecord) {
  vantor::SourceConfig record;
  record.useFixedSpread = true;
  record.fixedSpread = 30.0f;
  const vantor::FreeFieldObjectProcessor processor(kRate, kFrames, kOrder, 7, record, MakeSource());
  // Neither change may reach the processor: its gain stays 1 rather than 0.25, its spread 30
  // rather than 10.
  record.gain = 0.25f;
  record.fixedSpread = 10.0f;
  EXPECT_EQ(7, processor.id);
  EXPECT_EQ(1.0f, processor.config.gain);
  EXPECT_TRUE(processor.UsesFixedSpread());
  EXPECT_EQ(30.0f, processor.FixedSpread());
}

}  // namespace
