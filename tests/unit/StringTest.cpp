/*
 * Checks how strings and byte views count, relabel, share and grow their storage.
 */
#include "platform/String.h"

#include <gtest/gtest.h>

namespace rt {
namespace {

TEST(StringTest, LenCountsCharactersOfTheEncodingAndBytesWithout) {
  // The é takes two bytes, so five characters make six bytes.
  const String utf8("h\xC3\xA9llo");  // "héllo"
  EXPECT_EQ(Len(utf8), 5);
  EXPECT_EQ(utf8.ByteLength(), 6U);
  EXPECT_EQ(Len(String(utf8.ToBytes())), 6);
  EXPECT_EQ(Len(String()), 0);
}

TEST(StringTest, DefineEncodingKeepsTheBytes) {
  const String raw(Bytes::Copy("\xFF\xFE-not utf-8"));
  const String labelled = DefineEncoding(raw, Encodings::UTF8);
  EXPECT_EQ(labelled.Encoding(), TextEncoding::kUTF8);
  EXPECT_EQ(labelled.View(), raw.View());
  // Compares addresses, not contents: the new label shares the old bytes.
  EXPECT_EQ(labelled.ToBytes().Data(), raw.ToBytes().Data());
}

TEST(StringTest, EndOfLineIsTheLinuxLineFeed) {
  EXPECT_EQ((String("FAILED") + EndOfLine).View(), "FAILED\n");
}

TEST(StringTest, PrefixGoesIntoHeadroomWithoutCopyingTheRest) {
  auto storage = Storage::CopyOf("output", 32);
  // The view starts behind 32 spare bytes, so the seven bytes of the prefix land at offsets 25 to
  // 31.
  const Bytes rest(storage, 32, 6);
  const Bytes joined = Bytes::Join("FAILED\n", rest);
  EXPECT_EQ(joined.View(), "FAILED\noutput");
  EXPECT_EQ(joined.StorageRef(), storage);
  // The headroom is claimed now: a second prefix of the same view copies.
  const Bytes other = Bytes::Join("X", rest);
  EXPECT_EQ(other.View(), "Xoutput");
  EXPECT_NE(other.StorageRef(), storage);
  EXPECT_EQ(joined.View(), "FAILED\noutput");
}

TEST(StringTest, LargeStorageGrowsAndKeepsItsBytes) {
  // Starts far below the 3,000,000 bytes that follow, so the storage has to grow on the way.
  auto storage = Storage::Create(16);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string chunk(1000, static_cast<char>('a' + i % 26));
    // Must come before Data() and Back() are read, as growing may move the bytes.
    storage->EnsureRoom(chunk.size());
    std::memcpy(storage->Data() + storage->Back(), chunk.data(), chunk.size());
    storage->CommitBack(chunk.size());
    expected += chunk;
  }
  EXPECT_EQ(std::string_view(storage->Data(), storage->Back()), expected);
}

}  // namespace
}  // namespace rt
