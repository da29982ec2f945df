/*
 * Builds WAV streams in memory from a description of their fields and checks which ones are
 * accepted and what is loaded from them. A WavLayout, often adjusted through With or Extensible,
 * goes through Build into a string stream, which a WavReader or LoadWav then consumes. Build
 * writes sizes as they are declared and does not derive them from the content, so a header can
 * contradict the bytes behind it. Reading moves the stream on, so a second reader needs a stream
 * of its own.
 */
#include "dsp/wav_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vantor {
namespace {

// Describes one stream; defaults give a canonical 44-byte-header mono PCM file with two samples.
struct WavLayout {
  std::string riff = "RIFF", wave = "WAVE", fmt = "fmt ", data = "data";
  // The true size would be larger; the reader accepts a wrong value here, as the case with size 7
  // shows.
  std::uint32_t riffSize = 0;
  std::uint32_t formatSize = 16;
  std::uint16_t formatTag = 1;
  std::uint16_t channels = 1;
  std::uint32_t sampleRate = 48000;
  // 48000 frames of 2 bytes. It is not recomputed when another field changes, and the reader does
  // not hold it against them.
  std::uint32_t byteRate = 96000;
  std::optional<std::uint16_t> blockAlign;  // 2 × channels unless given
  std::uint16_t bitsPerSample = 16;
  std::optional<std::uint16_t> extensionSize;  // written when formatSize != 16
  std::optional<std::string> factId;           // a fact-style chunk of 4 bytes between fmt and data
  std::uint32_t dataSize = 4;
  // Set apart from dataSize to make a stream that ends early or carries bytes behind its samples.
  std::optional<std::size_t> sampleBytes;  // bytes actually present; dataSize unless given
};

// WAV stores numbers low byte first: 0x1234 becomes 34 12.
void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// The low half goes first as well: 96000 is 0x00017700 and becomes 00 77 01 00.
void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
}

std::string Build(const WavLayout& w) {
  std::string out = w.riff;
  PutU32(out, w.riffSize);
  out += w.wave + w.fmt;
  PutU32(out, w.formatSize);
  PutU16(out, w.formatTag);
  PutU16(out, w.channels);
  PutU32(out, w.sampleRate);
  PutU32(out, w.byteRate);
  // Follows the channel count, so the stereo case gets 4 and stays valid without setting it.
  PutU16(out, w.blockAlign.value_or(static_cast<std::uint16_t>(2 * w.channels)));
  PutU16(out, w.bitsPerSample);
  // Depends on extensionSize alone and not on formatSize, so a layout has to set the two to match.
  if (w.extensionSize) {
    PutU16(out, *w.extensionSize);
    out.append(*w.extensionSize, '\x5A');
  }
  if (w.factId) {
    out += *w.factId;
    PutU32(out, 4);
    PutU32(out, 256);
  }
  out += w.data;
  PutU32(out, w.dataSize);
  const std::size_t bytes = w.sampleBytes.value_or(w.dataSize);
  // Each pair of bytes forms one sample with high byte 0x12 and a rising low byte: 0x1234, 0x1235
  // and so on, so a swapped or skipped sample is recognisable.
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(i % 2 == 0 ? 0x34 + i / 2 : 0x12));
  return out;
}

WavLayout Extensible() {
  WavLayout w;
  w.formatTag = 0xFFFE;
  // 16 bytes of basic fields, 2 for the extension size and 22 of extension make 40. The extension
  // holds filler, so acceptance of this layout shows that its content is not examined.
  w.formatSize = 40;
  w.extensionSize = 22;
  w.factId = "fact";
  return w;
}

// Takes the layout by value and returns the changed copy, which lets a table entry alter one field
// in place.
template <typename Change>
WavLayout With(WavLayout w, Change change) {
  change(w);
  return w;
}

TEST(WavReader, AcceptsAndRefusesHeaders) {
  struct Case { const char* name; WavLayout layout; bool valid; };
  // An accepted stream has a non-zero even data size, 16 bits per sample and a block align of 2 *
  // channels. The plain format must be followed directly by data, the extensible one by a fact
  // chunk first.
  const Case kCases[] = {
      {"canonical PCM", WavLayout{}, true},
      {"one sample", With(WavLayout{}, [](WavLayout& w) { w.dataSize = 2; }), true},
      {"no samples", With(WavLayout{}, [](WavLayout& w) { w.dataSize = 0; }), false},
      {"one byte", With(WavLayout{}, [](WavLayout& w) { w.dataSize = 1; }), false},
      {"odd size", With(WavLayout{}, [](WavLayout& w) { w.dataSize = 4097; }), false},
      {"8 bits", With(WavLayout{}, [](WavLayout& w) { w.bitsPerSample = 8; }), false},
      {"17 bits", With(WavLayout{}, [](WavLayout& w) { w.bitsPerSample = 17; }), false},
      {"23 bits", With(WavLayout{}, [](WavLayout& w) { w.bitsPerSample = 23; }), false},
      {"24 bits", With(WavLayout{}, [](WavLayout& w) { w.bitsPerSample = 24; }), false},
      {"32 bits", With(WavLayout{}, [](WavLayout& w) { w.bitsPerSample = 32; }), false},
      {"block align 1", With(WavLayout{}, [](WavLayout& w) { w.blockAlign = 1; }), false},
      {"block align 4 mono", With(WavLayout{}, [](WavLayout& w) { w.blockAlign = 4; }), false},
      {"stereo", With(WavLayout{}, [](WavLayout& w) { w.channels = 2; }), true},
      {"no channels", With(WavLayout{}, [](WavLayout& w) { w.channels = 0; }), false},
      {"18-byte format, E = 0", With(WavLayout{}, [](WavLayout& w) { w.formatSize = 18; w.extensionSize = 0; }),
       true},
      {"format size 15", With(WavLayout{}, [](WavLayout& w) { w.formatSize = 15; }), false},
      {"extensible with fact", Extensible(), true},
      {"extensible without fact", With(Extensible(), [](WavLayout& w) { w.factId.reset(); }), false},
      {"extensible with list", With(Extensible(), [](WavLayout& w) { w.factId = "LIST"; }), false},
      {"PCM with fact", With(WavLayout{}, [](WavLayout& w) { w.factId = "fact"; }), false},
      {"float tag", With(WavLayout{}, [](WavLayout& w) { w.formatTag = 3; }), false},
      {"odd RIFF size and byte rate", With(WavLayout{}, [](WavLayout& w) { w.riffSize = 7; w.byteRate = 3; }),
       true},
      {"lower-case riff", With(WavLayout{}, [](WavLayout& w) { w.riff = "riff"; }), false},
      {"not WAVE", With(WavLayout{}, [](WavLayout& w) { w.wave = "AVI "; }), false},
      {"fmt without space", With(WavLayout{}, [](WavLayout& w) { w.fmt = "fmt_"; }), false},
      {"data misspelt", With(WavLayout{}, [](WavLayout& w) { w.data = "DATA"; }), false},
      {"any sample rate", With(WavLayout{}, [](WavLayout& w) { w.sampleRate = 0; }), true},
  };
  for (const Case& c : kCases) {
    std::istringstream stream(Build(c.layout));
    WavReader reader(stream);
    EXPECT_EQ(reader.IsValid(), c.valid) << c.name;
    // The reader above has already consumed the header of the first stream, so LoadWav gets a new
    // one.
    std::istringstream again(Build(c.layout));
    EXPECT_EQ(LoadWav(again) != nullptr, c.valid) << c.name;
  }
}

TEST(WavReader, CanonicalFileStartsSamplesAt44AndLoadsThemAsStored) {
  WavLayout layout;
  layout.channels = 2;
  layout.sampleRate = 44100;
  layout.dataSize = 8;
  const std::string bytes = Build(layout);
  // 12 bytes of RIFF header, 8 + 16 of format chunk and 8 of data header make 44.
  ASSERT_EQ(bytes.size(), 44u + 8u);
  std::istringstream stream(bytes);
  const auto wav = LoadWav(stream);
  ASSERT_NE(wav, nullptr);
  EXPECT_EQ(wav->numChannels, 2u);
  EXPECT_EQ(wav->sampleRate, 44100u);
  // Both channels stay interleaved in one vector: 8 bytes give four samples, two per channel.
  const std::vector<std::int16_t> expected = {0x1234, 0x1235, 0x1236, 0x1237};
  EXPECT_EQ(wav->samples, expected);
}

TEST(WavReader, ReadSamplesStopsAtTheDeclaredCount) {
  WavLayout layout;
  layout.dataSize = 6;
  layout.sampleBytes = 10;  // a chunk behind the data is never read
  std::istringstream stream(Build(layout));
  WavReader reader(stream);
  ASSERT_TRUE(reader.IsValid());
  // 6 declared bytes are three 16-bit samples, although the stream holds five.
  EXPECT_EQ(reader.GetNumSamples(), 3u);
  std::int16_t out[8] = {};
  EXPECT_EQ(reader.ReadSamples(2, out), 2u);
  // Continues behind the two samples already read and returns the one that is left, not the eight
  // asked for.
  EXPECT_EQ(reader.ReadSamples(8, out + 2), 1u);
  EXPECT_EQ(reader.ReadSamples(8, out + 3), 0u);
  EXPECT_EQ(out[2], 0x1236);
  // Still the initial zero: the fourth sample in the stream, 0x1237, was not copied.
  EXPECT_EQ(out[3], 0);
}

TEST(WavReader, StreamAlreadyFailedGivesAnInvalidReader) {
  std::istringstream stream(Build(WavLayout{}));
  // The bytes form a valid file, so the failed state alone must cause the refusal.
  stream.setstate(std::ios::failbit);
  EXPECT_FALSE(WavReader(stream).IsValid());
}

// A header may claim up to 4 GiB of samples; only what the stream holds is read, and the load fails.
TEST(WavReader, DataShorterThanDeclaredIsNotLoaded) {
  // All three sizes are even, so the header passes and the shortage decides. 6 is one sample more
  // than the stream holds, and 0xFFFFFFFE is the largest even 32-bit size.
  for (std::uint32_t declared : {6u, 1u << 20, 0xFFFFFFFEu}) {
    WavLayout layout;
    layout.dataSize = declared;
    layout.sampleBytes = 4;
    std::istringstream stream(Build(layout));
    EXPECT_EQ(LoadWav(stream), nullptr) << declared;
  }
}

// A crafted extension or fact size is skipped without being held in memory; running off the end refuses.
TEST(WavReader, HugeSkipsRunOffTheStreamAndRefuse) {
  WavLayout layout = Extensible();
  layout.extensionSize = 0xFFFF;
  std::string bytes = Build(layout);
  // The headers up to and including the extension size take 12 + 8 + 16 + 2 = 38 bytes, so 22
  // bytes of extension remain where 65535 are declared.
  bytes.resize(60);
  std::istringstream stream(bytes);
  EXPECT_FALSE(WavReader(stream).IsValid());
}

// Every truncation and many corruptions of valid headers: the reader must answer without crashing or
// reading outside the stream (the sanitizer build is the judge), and whatever loads is self-consistent.
TEST(WavReader, TruncatedAndCorruptedHeadersNeverMisbehave) {
  for (const WavLayout& layout : {WavLayout{}, Extensible()}) {
    const std::string good = Build(layout);
    // The longest cut lacks just the last sample byte, which must still be refused because the
    // data size declares it.
    for (std::size_t length = 0; length < good.size(); ++length) {
      std::istringstream stream(good.substr(0, length));
      EXPECT_EQ(LoadWav(stream), nullptr) << length;
    }
    // A fixed seed repeats the same corruptions on each run, so a failure can be reproduced.
    std::mt19937 generator(7);
    std::uniform_int_distribution<std::size_t> position(0, good.size() - 1);
    // Draws int because the standard distribution is not defined for character types.
    std::uniform_int_distribution<int> byte(0, 255);
    for (int trial = 0; trial < 20000; ++trial) {
      std::string bytes = good;
      // Changes one to four bytes. A position can repeat and a drawn byte can equal the old one,
      // so some trials may leave a valid stream, and a successful load is no failure.
      for (int flips = 1 + trial % 4; flips > 0; --flips) bytes[position(generator)] = static_cast<char>(byte(generator));
      std::istringstream stream(bytes);
      const auto wav = LoadWav(stream);
      if (wav == nullptr) continue;
      EXPECT_GT(wav->numChannels, 0u);
      // Each sample takes two bytes, so a corrupted data size must not yield more samples than the
      // stream could hold.
      EXPECT_LE(wav->samples.size() * 2, bytes.size());
    }
  }
}

}  // namespace
}  // namespace vantor
