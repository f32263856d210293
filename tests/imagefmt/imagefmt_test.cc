// tests/imagefmt/imagefmt_test.cc: the format told from a file's first
// bytes, and the Orientation read from EXIF blocks, sound and damaged.
#include "imagefmt/imagefmt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/image_files.h"

namespace {

using namespace std::string_literals;

// A prefix that almost matches is unknown, so the TIFF reading (and its
// classic messages) takes it; a short file is never read past its end.
TEST(SniffFormat, FirstBytes) {
  struct Case {
    std::string head;
    imageFormat want;
  };
  const Case cases[] = {
      {"II*\0\x08\0\0\0"s, imageFormat::tiff},
      {"MM\0*\0\0\0\x08"s, imageFormat::tiff},
      {"II+\0\x08\0\0\0"s, imageFormat::tiff},
      {"\x89PNG\r\n\x1a\n", imageFormat::png},
      {"\x89PNG\r\n\x1a", imageFormat::unknown},
      {"\xff\xd8\xff\xe0", imageFormat::jpeg},
      {"\xff\xd8", imageFormat::unknown},
      {"GIF89a", imageFormat::gif},
      {"GIF90a", imageFormat::unknown},
      {"RIFF\x10\0\0\0WEBPVP8 "s, imageFormat::webp},
      {"RIFF\x10\0\0\0WAVEfmt "s, imageFormat::unknown},
      {"\0\0\0\x18"
       "ftypheic\0\0\0\0"s,
       imageFormat::heif},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0"s,
       imageFormat::unknown},
      {"P6\n24 18\n255\n", imageFormat::pnm},
      {"Plain text", imageFormat::unknown},
      {"%PDF-1.7", imageFormat::pdf},
      {"", imageFormat::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.head));
    const std::vector<unsigned char> bytes(c.head.begin(), c.head.end());
    EXPECT_EQ(int(c.want), int(sniff_format(bytes.data(), bytes.size())));
  }
}

TEST(ExifOrientation, Blocks) {
  for (bool big : {false, true}) {
    for (int o = 1; o <= 8; o++) {
      const std::vector<uint8_t> b = ExifBlock(o, big);
      EXPECT_EQ(o, exif_orientation(b.data(), b.size())) << big;
      // Without the "Exif\0\0" prefix, as PNG's eXIf chunk holds it.
      EXPECT_EQ(o, exif_orientation(b.data() + 6, b.size() - 6)) << big;
    }
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
  };
  std::vector<Case> cases;
  cases.push_back({"no Orientation entry", ExifBlock(0, false)});
  cases.push_back({"Orientation 0", ExifBlock(0, false)});
  std::vector<uint8_t> nine = ExifBlock(9, false);
  cases.push_back({"Orientation 9", nine});
  std::vector<uint8_t> as_long = ExifBlock(6, false);
  as_long[6 + 8 + 2 + 2] = 4;  // type LONG
  cases.push_back({"a LONG, not a SHORT", as_long});
  std::vector<uint8_t> two = ExifBlock(6, true);
  two[6 + 8 + 2 + 7] = 2;  // count 2
  cases.push_back({"two values", two});
  std::vector<uint8_t> cut = ExifBlock(6, false);
  cut.resize(cut.size() - 8);  // the entry runs past the end
  cases.push_back({"entry cut short", cut});
  std::vector<uint8_t> far = ExifBlock(6, false);
  far[6 + 4] = 0xf0;  // the directory lies past the end
  cases.push_back({"directory past the end", far});
  std::vector<uint8_t> magic = ExifBlock(6, false);
  magic[6 + 2] = 43;
  cases.push_back({"not a TIFF header", magic});
  for (const Case& c : cases)
    EXPECT_EQ(0, exif_orientation(c.block.data(), c.block.size())) << c.what;
  EXPECT_EQ(0, exif_orientation(nullptr, 0));
}

}  // namespace
