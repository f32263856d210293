// tests/rgbtiff/rgbtiff_test.cc: the TIFF module's reading and writing: the
// files it accepts and refuses, the messages it prints, and what a written
// file holds, including after a write that fails part way.
#include "rgbtiff/classic.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// An image of one colour, without an Orientation tag unless given one.
TiffSpec plain_rgb(int w, int h, int orientation = 0) {
  TiffSpec spec;
  spec.width = w;
  spec.height = h;
  spec.pixels.assign(size_t(w) * h, Rgba(9, 8, 7));
  spec.orientation = orientation;
  return spec;
}

bool write_rgb(const std::string& path, int w, int h, int orientation = 0) {
  return WriteTiff(path, plain_rgb(w, h, orientation));
}

std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

const IfdEntry* find_tag(const std::vector<IfdEntry>& ifd, uint16_t tag) {
  for (const IfdEntry& e : ifd)
    if (e.tag == tag) return &e;
  return nullptr;
}

uint16_t short_field(const std::string& path, uint32_t tag) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return 0xffff;
  uint16_t v = 0xffff;
  TIFFGetField(tif, tag, &v);
  TIFFClose(tif);
  return v;
}

constexpr uint32_t kUntouched = 0xdeadbeef;

}  // namespace

// A writer that packs the word in host order, or alpha first, would give
// other bytes than red, green, blue, alpha from the least significant byte.
TEST(SaveRGBtiff, WritesEachWordRedGreenBlueAlpha) {
  TempDir dir;
  const std::string path = dir.file("out.tif");
  const uint32_t raster[] = {Rgba(1, 2, 3, 4), Rgba(5, 6, 7, 8)};
  ASSERT_EQ(1, saveRGBtiff(path.c_str(), "", "", raster, 2, 2, 1));
  TiffImage img;
  ASSERT_TRUE(ReadTiff(path, img));
  EXPECT_EQ(2, img.width);
  EXPECT_EQ(1, img.height);
  EXPECT_EQ(4, img.samples);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), img.bytes);
}

// Raster row 0 is the file's first row; a writer that flipped the rows
// itself, or swapped width and height, would show on a 2 x 3 raster.
TEST(SaveRGBtiff, WritesRasterRowZeroFirst) {
  TempDir dir;
  const std::string path = dir.file("out.tif");
  const uint32_t raster[] = {Rgba(1, 0, 0, 0), Rgba(2, 0, 0, 0), Rgba(3, 0, 0, 0),
                             Rgba(4, 0, 0, 0), Rgba(5, 0, 0, 0), Rgba(6, 0, 0, 0)};
  ASSERT_EQ(1, saveRGBtiff(path.c_str(), "", "", raster, 2, 2, 3));
  TiffImage img;
  ASSERT_TRUE(ReadTiff(path, img));
  EXPECT_EQ(2, img.width);
  EXPECT_EQ(3, img.height);
  const std::vector<uint8_t> want = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
                                     4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0};
  EXPECT_EQ(want, img.bytes);
}

// Exactly the writer's own tags, whatever strip tags libtiff adds: an
// ExtraSamples tag would make readers take the fourth sample as alpha, and a
// missing Artist or an absent empty text tag would change every output file.
TEST(SaveRGBtiff, SetsExactlyItsTags) {
  TempDir dir;
  const std::string path = dir.file("out.tif");
  const uint32_t raster[] = {Rgba(1, 2, 3), Rgba(4, 5, 6), Rgba(7, 8, 9)};
  ori = 1;
  ASSERT_EQ(1, saveRGBtiff(path.c_str(), "", "", raster, 2, 3, 1));
  std::vector<IfdEntry> ifd;
  ASSERT_TRUE(ReadIfd(path, ifd));
  std::vector<uint16_t> tags;
  for (const IfdEntry& e : ifd) {
    const bool strip_layout = e.tag == 273 || e.tag == 278 || e.tag == 279;
    if (!strip_layout) tags.push_back(e.tag);
  }
  const std::vector<uint16_t> want = {256, 257, 258, 259, 262, 270, 274, 277, 284, 305, 315};
  EXPECT_EQ(want, tags);
  EXPECT_EQ(3u, find_tag(ifd, 256)->value);  // width
  EXPECT_EQ(1u, find_tag(ifd, 257)->value);  // height
  EXPECT_EQ(COMPRESSION_NONE, short_field(path, TIFFTAG_COMPRESSION));
  EXPECT_EQ(PLANARCONFIG_CONTIG, short_field(path, TIFFTAG_PLANARCONFIG));
  EXPECT_EQ(8, short_field(path, TIFFTAG_BITSPERSAMPLE));
  EXPECT_EQ(4, short_field(path, TIFFTAG_SAMPLESPERPIXEL));
  EXPECT_EQ(PHOTOMETRIC_RGB, short_field(path, TIFFTAG_PHOTOMETRIC));
  TiffImage img;
  ASSERT_TRUE(ReadTiff(path, img));
  EXPECT_EQ("Vandrel", img.artist);
  EXPECT_TRUE(img.has_description);
  EXPECT_EQ("", img.description);
  EXPECT_TRUE(img.has_software);
  EXPECT_EQ("", img.software);
  ori = 0;
}

// The Orientation written is whatever the last size reading left in ori; 0
// (no input orientation) leaves the tag out without a libtiff diagnostic.
TEST(SaveRGBtiff, OrientationCopiedFromOri) {
  const int cases[] = {1, 3, 8, 0};
  for (int value : cases) {
    SCOPED_TRACE(value);
    TempDir dir;
    const std::string path = dir.file("out.tif");
    const uint32_t raster[] = {Rgba(1, 2, 3)};
    ori = value;
    OutputCapture cap;
    int result = saveRGBtiff(path.c_str(), "", "", raster, 2, 1, 1);
    cap.Stop();
    EXPECT_EQ(1, result);
    EXPECT_EQ("", cap.err());
    EXPECT_EQ("", cap.out());
    TiffImage img;
    ASSERT_TRUE(ReadTiff(path, img));
    EXPECT_EQ(value != 0, img.has_orientation);
    if (value != 0) {
      EXPECT_EQ(value, img.orientation);
    }
  }
  ori = 0;
}

// The label writer takes the Orientation it is given the same way, 1
// included: only 0 leaves the tag out. Catches a label map that loses the
// input's top-left orientation and reads back upside down elsewhere.
TEST(RgbtiffLabels, OrientationWrittenAsGiven) {
  for (int bits : {16, 32}) {
    for (int value : {1, 4, 0}) {
      SCOPED_TRACE(testing::Message() << bits << " bits, orientation " << value);
      TempDir dir;
      const std::string path = dir.file("labels.tif");
      rgbtiffReport report;
      memset(&report, 0, sizeof report);
      rgbtiffWriter* w = rgbtiffOpenLabels(path.c_str(), bits, 2, 1, value, &report);
      ASSERT_NE(nullptr, w);
      const int32_t row[] = {1, 2};
      EXPECT_EQ(1, rgbtiffWriteLabelRow(w, row));
      ASSERT_EQ(1, rgbtiffCommit(w));
      TiffImage img;
      ASSERT_TRUE(ReadTiff(path, img));
      EXPECT_EQ(bits, img.bits);
      EXPECT_EQ(value != 0, img.has_orientation);
      if (value != 0) {
        EXPECT_EQ(value, img.orientation);
      }
    }
  }
}

// The module must accept its own files: RGB, the raster's size, and the
// colours in raster order, bottom row first.
TEST(SaveRGBtiff, ReadsBackAsRgb) {
  TempDir dir;
  const std::string path = dir.file("out.tif");
  // Row 0 is written first and, with Orientation 1, is the top row.
  const uint32_t raster[] = {Rgba(10, 11, 12), Rgba(20, 21, 22),  // top
                             Rgba(30, 31, 32), Rgba(40, 41, 42),
                             Rgba(50, 51, 52), Rgba(60, 61, 62)};  // bottom
  ori = 1;
  ASSERT_EQ(1, saveRGBtiff(path.c_str(), "", "", raster, 2, 2, 3));
  ori = 0;
  int w = 0, h = 0;
  ASSERT_EQ(1, readRGBtiffparam(path.c_str(), &w, &h));
  EXPECT_EQ(2, w);
  EXPECT_EQ(3, h);
  EXPECT_EQ(1, ori);
  std::vector<uint32_t> back(6, kUntouched);
  ASSERT_EQ(1, readRGBtiff(path.c_str(), back.data()));
  const std::vector<uint32_t> want = {Rgba(50, 51, 52), Rgba(60, 61, 62),  // bottom first
                                      Rgba(30, 31, 32), Rgba(40, 41, 42),
                                      Rgba(10, 11, 12), Rgba(20, 21, 22)};
  EXPECT_EQ(want, back);
  ori = 0;
}

// The fourth sample of a file without ExtraSamples, such as the module's own
// output, is not alpha: every alpha must read 255. libtiff 4.5 declares such
// a channel an unspecified extra sample when it reads the directory, and its
// RGBA reading then takes that sample as associated alpha, so the module
// passes it through (40 and 7 come back instead of 255).
// libtiff invents an unspecified extra sample for such files and its RGBA
// reading takes it as alpha; velk's own outputs would read back with their
// alpha bytes instead of opaque.
TEST(ReadRGBtiff, UndeclaredFourthSampleReadsOpaque) {
  TempDir dir;
  const std::string path = dir.file("four.tif");
  TiffSpec s;
  s.width = s.height = 1;
  s.samples = 4;
  s.alpha_declared = false;
  s.pixels = {Rgba(10, 20, 30, 40)};
  ASSERT_TRUE(WriteTiff(path, s));
  uint32_t raster = kUntouched;
  ASSERT_EQ(1, readRGBtiff(path.c_str(), &raster));
  EXPECT_EQ(Rgba(10, 20, 30, 255), raster);

  const std::string own = dir.file("own.tif");
  const uint32_t written[] = {Rgba(1, 2, 3, 7)};
  ASSERT_EQ(1, saveRGBtiff(own.c_str(), "", "", written, 2, 1, 1));
  ASSERT_EQ(1, readRGBtiff(own.c_str(), &raster));
  EXPECT_EQ(Rgba(1, 2, 3, 255), raster);
}

// Refusals that must write nothing: no name, no raster, and a directory
// that does not exist (the temporary file cannot be made there).
TEST(SaveRGBtiff, RefusesWithoutNameRasterOrDirectory) {
  struct Case {
    const char* what;
    const char* name;  // relative to the temp dir; null for no name
    bool raster;
    const char* err;  // expected stderr, or null to require only a velk: line
  };
  const Case cases[] = {
      {"null name", nullptr, true, ""},
      {"empty name", "", true, ""},
      {"no raster", "out.tif", false, "sauvegarde::savetiff no output image given!\n"},
      {"missing directory", "nodir/out.tif", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string name;
    if (c.name != nullptr && c.name[0] != '\0') name = dir.file(c.name);
    const char* arg = c.name == nullptr ? nullptr : c.name[0] == '\0' ? "" : name.c_str();
    const uint32_t raster[] = {Rgba(1, 2, 3), Rgba(4, 5, 6)};
    OutputCapture cap;
    int result = saveRGBtiff(arg, "", "", c.raster ? raster : nullptr, 2, 2, 1);
    cap.Stop();
    EXPECT_EQ(0, result);
    EXPECT_EQ("", cap.out());
    if (c.err != nullptr) {
      EXPECT_EQ(c.err, cap.err());
    } else {
      EXPECT_EQ(0u, cap.err().rfind("velk: " + name, 0)) << cap.err();
    }
    EXPECT_TRUE(dir_entries(dir.path()).empty());
  }
}

// A complete write replaces an existing file, leaves no temporary file, and
// keeps the mode of the file it replaces, whatever the umask; a new file
// gets the mode a plain create would give. (The temporary file starts
// 0600, so a forgotten chmod shows in every row but the first.)
TEST(SaveRGBtiff, ReplacedFileKeepsItsModeNewFileGetsUmaskMode) {
  struct Case {
    int existing_mode;  // -1: no file before
    mode_t mask;
    mode_t want;
  };
  const Case cases[] = {{0600, 022, 0600}, {0640, 022, 0640}, {0604, 077, 0604},
                        {0664, 022, 0664}, {-1, 022, 0644},   {-1, 027, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.existing_mode << " under umask " << c.mask);
    TempDir dir;
    const std::string path = dir.file("out.tif");
    if (c.existing_mode >= 0) {
      FILE* f = fopen(path.c_str(), "w");
      ASSERT_NE(nullptr, f);
      fputs("old", f);
      fclose(f);
      ASSERT_EQ(0, chmod(path.c_str(), mode_t(c.existing_mode)));
    }
    const uint32_t raster[] = {Rgba(1, 2, 3, 4)};
    mode_t old_mask = umask(c.mask);
    int result = saveRGBtiff(path.c_str(), "", "", raster, 2, 1, 1);
    umask(old_mask);
    ASSERT_EQ(1, result);
    TiffImage img;
    ASSERT_TRUE(ReadTiff(path, img));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), img.bytes);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(c.want, st.st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"out.tif"}, dir_entries(dir.path()));
  }
}

// An output name that is a symbolic link writes the file the link names,
// created when it does not exist yet (in its own directory, through a
// temporary file there); the links stay links. A loop is refused and left
// as it was.
TEST(SaveRGBtiff, LinksWriteTheFileTheyName) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> links;  // name -> link text
    const char* name;
    const char* written;  // the regular file that must hold the image; null: refused
  };
  const Case cases[] = {
      {"dangling link", {{"link.tif", "new.tif"}}, "link.tif", "new.tif"},
      {"dangling link into a directory", {{"link.tif", "sub/new.tif"}}, "link.tif", "sub/new.tif"},
      {"relative link inside a directory",
       {{"sub/link.tif", "new.tif"}},
       "sub/link.tif",
       "sub/new.tif"},
      {"chain of dangling links",
       {{"a.tif", "b.tif"}, {"b.tif", "sub/c.tif"}},
       "a.tif",
       "sub/c.tif"},
      {"link to itself", {{"self.tif", "self.tif"}}, "self.tif", nullptr},
      {"two links naming each other", {{"a.tif", "b.tif"}, {"b.tif", "a.tif"}}, "a.tif", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
    for (const auto& l : c.links) ASSERT_EQ(0, symlink(l.second, dir.file(l.first).c_str()));
    const uint32_t raster[] = {Rgba(1, 2, 3, 4), Rgba(5, 6, 7, 8)};
    OutputCapture cap;
    int result = saveRGBtiff(dir.file(c.name).c_str(), "", "", raster, 2, 2, 1);
    cap.Stop();
    for (const auto& l : c.links) {
      struct stat st;
      ASSERT_EQ(0, lstat(dir.file(l.first).c_str(), &st));
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.first << " is no longer a link";
    }
    for (const char* sub : {"", "sub"}) {
      for (const std::string& e : dir_entries(dir.file(sub)))
        EXPECT_NE(0u, e.rfind(".velk-", 0)) << "temporary file left: " << sub << "/" << e;
    }
    if (c.written == nullptr) {
      EXPECT_EQ(0, result);
      EXPECT_NE(std::string::npos, cap.err().find("loop of symbolic links")) << cap.err();
      continue;
    }
    ASSERT_EQ(1, result) << cap.err();
    TiffImage img;
    ASSERT_TRUE(ReadTiff(dir.file(c.written), img));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), img.bytes);
  }
}

// A pipe receives the whole file (libtiff cannot write into one, since it
// seeks), and nothing is left in the staging directory. The pipe is named
// through /proc, as /dev/stdout names a shell's pipe.
TEST(SaveRGBtiff, PipeReceivesTheWholeFile) {
  TempDir dir;
  const std::string plain = dir.file("plain.tif");
  const uint32_t raster[] = {Rgba(1, 2, 3, 4), Rgba(5, 6, 7, 8), Rgba(9, 10, 11, 12)};
  ASSERT_EQ(1, saveRGBtiff(plain.c_str(), "s", "d", raster, 2, 3, 1));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const std::string name = "/proc/self/fd/" + std::to_string(fds[1]);
  TempDir staging;
  const char* saved_tmpdir = getenv("TMPDIR");
  const std::string saved = saved_tmpdir != nullptr ? saved_tmpdir : "";
  setenv("TMPDIR", staging.path().c_str(), 1);
  int result = saveRGBtiff(name.c_str(), "s", "d", raster, 2, 3, 1);
  if (saved_tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  EXPECT_EQ(1, result);
  EXPECT_EQ(ReadFile(plain), got);
  EXPECT_TRUE(dir_entries(staging.path()).empty());
}

// The report's hook hears of each temporary file once it exists and again
// once it is gone (renamed or removed), so that a signal handler can remove
// it; a file already renamed is never announced as in flight.
TEST(RgbtiffWriter, AnnouncesTemporaryFiles) {
  struct Heard {
    std::vector<std::pair<std::string, int>> calls;
    std::vector<bool> existed;
  };
  auto hook = [](void* user, const char* path, int in_flight) {
    Heard* h = static_cast<Heard*>(user);
    h->calls.emplace_back(path, in_flight);
    struct stat st;
    h->existed.push_back(stat(path, &st) == 0);
  };
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "abandoned");
    TempDir dir;
    Heard heard;
    rgbtiffReport report;
    memset(&report, 0, sizeof report);
    report.temporary = hook;
    report.temporary_user = &heard;
    const std::string path = dir.file("out.tif");
    rgbtiffWriter* w = rgbtiffOpen(path.c_str(), "", "", 2, 1, 1, 1, &report);
    ASSERT_NE(nullptr, w);
    ASSERT_EQ(1u, heard.calls.size());
    const uint32_t word = Rgba(1, 2, 3);
    ASSERT_EQ(1, rgbtiffWriteRow(w, &word));
    if (commit) {
      EXPECT_EQ(1, rgbtiffCommit(w));
    } else {
      rgbtiffAbandon(w);
    }
    ASSERT_EQ(2u, heard.calls.size());
    EXPECT_EQ(heard.calls[0].first, heard.calls[1].first);
    EXPECT_EQ(0u, heard.calls[0].first.rfind(dir.file(".velk-"), 0)) << heard.calls[0].first;
    EXPECT_EQ(1, heard.calls[0].second);
    EXPECT_EQ(0, heard.calls[1].second);
    EXPECT_EQ((std::vector<bool>{true, false}), heard.existed);
    EXPECT_EQ(commit, FileExists(path));
  }
}

// A write cut short by a file-size limit (a full disk, for the program) must
// return 0, leave an existing target as it was, and leave no temporary file.
// The 64 x 64 raster is one strip of 16384 bytes after the 8-byte header;
// libtiff holds it in memory and writes it, then the directory, only at the
// final flush, so TIFFClose alone would never report either failure.
TEST(SaveRGBtiff, ShortWriteLeavesTargetIntact) {
  struct Case {
    const char* what;
    rlim_t limit;
    int result;
  };
  const Case cases[] = {
      {"header fails at open", 0, 0},
      {"the limit falls inside the pixel data", 4096, 0},
      {"the limit falls inside the directory", 16400, 0},
      {"enough room", 1 << 20, 1},
  };
  std::vector<uint32_t> raster(64 * 64);
  for (size_t k = 0; k < raster.size(); k++) raster[k] = Rgba(k & 0xff, 1, 2);
  for (const Case& c : cases) {
    for (bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", existing target" : ", new target"));
      TempDir dir;
      const std::string path = dir.file("out.tif");
      if (existing) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs("old", f);
        fclose(f);
      }
      ChildResult child = RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {c.limit, c.limit};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 99;
        return saveRGBtiff(path.c_str(), "", "", raster.data(), 2, 64, 64);
      });
      ASSERT_EQ(c.result, child.exit_code()) << child.err;
      const std::vector<std::string> want_entries = existing || c.result == 1
                                                        ? std::vector<std::string>{"out.tif"}
                                                        : std::vector<std::string>{};
      EXPECT_EQ(want_entries, dir_entries(dir.path()));
      if (c.result == 0) {
        if (existing) {
          EXPECT_EQ("old", ReadFile(path));
        } else {
          EXPECT_FALSE(FileExists(path));
        }
      } else {
        TiffImage img;
        ASSERT_TRUE(ReadTiff(path, img));
        EXPECT_EQ(64, img.height);
      }
    }
  }
}

// ori takes the Orientation of each file whose size is read and keeps its
// value through a file without the tag; width and height are not swapped.
TEST(ReadRGBtiffparam, SizeAndOrientation) {
  struct Step {
    int orientation;  // 0: the file has no Orientation tag
    int ori_after;
  };
  const Step steps[] = {{0, 0}, {1, 1}, {0, 1}, {6, 6}, {0, 6}};
  TempDir dir;
  ori = 0;
  int k = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(k);
    const std::string path = dir.file("in" + std::to_string(k++) + ".tif");
    ASSERT_TRUE(write_rgb(path, 3, 2, s.orientation));
    int w = 0, h = 0;
    EXPECT_EQ(1, readRGBtiffparam(path.c_str(), &w, &h));
    EXPECT_EQ(3, w);
    EXPECT_EQ(2, h);
    EXPECT_EQ(s.ori_after, ori);
  }
  ori = 0;
}

// The text outputs must outlive the file: copies the caller frees, or null
// when the file lacks the tag. A pointer into libtiff's directory would be
// read after TIFFClose (the sanitizer build reports it).
TEST(ReadRGBtiffallparam, TextOutputsAreCallerOwnedCopies) {
  TempDir dir;
  const std::string tagged = dir.file("tagged.tif");
  TiffSpec spec = plain_rgb(1, 1);
  spec.description = "a sunset";
  spec.software = "painter 2";
  ASSERT_TRUE(WriteTiff(tagged, spec));
  const std::string plain = dir.file("plain.tif");
  ASSERT_TRUE(write_rgb(plain, 1, 1));

  char* software = reinterpret_cast<char*>(1);
  char* description = reinterpret_cast<char*>(1);
  uint16_t photometric = 0;
  int w = 0, h = 0;
  ASSERT_EQ(1, readRGBtiffallparam(tagged.c_str(), &software, &description, &photometric, &w, &h));
  EXPECT_EQ(PHOTOMETRIC_RGB, photometric);
  ASSERT_NE(nullptr, software);
  ASSERT_NE(nullptr, description);
  EXPECT_STREQ("painter 2", software);
  EXPECT_STREQ("a sunset", description);
  free(software);
  free(description);

  software = description = reinterpret_cast<char*>(1);
  ASSERT_EQ(1, readRGBtiffallparam(plain.c_str(), &software, &description, &photometric, &w, &h));
  EXPECT_EQ(nullptr, software);
  EXPECT_EQ(nullptr, description);
}

// The raster comes bottom image row first; a 3-row image shows a reader that
// keeps the file's row order or swaps width and height.
TEST(ReadRGBtiff, RasterBottomRowFirst) {
  TempDir dir;
  const std::string path = dir.file("in.tif");
  TiffSpec spec;
  spec.width = 2;
  spec.height = 3;
  spec.pixels = {Rgba(1, 2, 3),    Rgba(4, 5, 6),      // top
                 Rgba(7, 8, 9),    Rgba(10, 11, 12),   //
                 Rgba(13, 14, 15), Rgba(16, 17, 18)};  // bottom
  ASSERT_TRUE(WriteTiff(path, spec));
  std::vector<uint32_t> raster(6, kUntouched);
  ASSERT_EQ(1, readRGBtiff(path.c_str(), raster.data()));
  const std::vector<uint32_t> want = {Rgba(13, 14, 15), Rgba(16, 17, 18), Rgba(7, 8, 9),
                                      Rgba(10, 11, 12), Rgba(1, 2, 3),    Rgba(4, 5, 6)};
  EXPECT_EQ(want, raster);
}

// Bits per sample and samples per pixel impose no condition: the library's
// conversion decides. A fourth sample is alpha only when declared so.
TEST(ReadRGBtiff, AcceptsLayoutsTheLibraryConverts) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> write;
    uint32_t want;
  };
  const Case cases[] = {
      {"16-bit samples reduce to 8 bits",
       [](const std::string& p) {
         // 10 * 257, 20 * 257, 30 * 257 reduce to 10, 20, 30 however rounded.
         TiffSpec s = plain_rgb(1, 1);
         s.bits = 16;
         s.pixels = {Rgba(10, 20, 30)};
         return WriteTiff(p, s);
       },
       Rgba(10, 20, 30, 255)},
      {"associated alpha kept",
       [](const std::string& p) {
         TiffSpec s;
         s.width = s.height = 1;
         s.samples = 4;
         s.alpha_associated = true;
         s.pixels = {Rgba(10, 20, 30, 40)};
         return WriteTiff(p, s);
       },
       Rgba(10, 20, 30, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("in.tif");
    ASSERT_TRUE(c.write(path));
    int w = 0, h = 0;
    ASSERT_EQ(1, readRGBtiffparam(path.c_str(), &w, &h));
    uint32_t raster = kUntouched;
    ASSERT_EQ(1, readRGBtiff(path.c_str(), &raster));
    EXPECT_EQ(c.want, raster);
  }
  ori = 0;
}

// Palette and greyscale images: the size reading refuses them silently but
// fills its outputs; the raster reading says so and leaves the raster alone.
TEST(ReadRGBtiff, RefusesImagesThatAreNotRgb) {
  const int cases[] = {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_PALETTE};
  for (int photometric : cases) {
    SCOPED_TRACE(photometric);
    TempDir dir;
    const std::string path = dir.file("in.tif");
    TiffSpec spec;
    spec.width = 2;
    spec.height = 1;
    spec.photometric = photometric;
    spec.pixels = {Rgba(0, 0, 0), Rgba(200, 0, 0)};  // grey levels, or indexes into a black map
    ASSERT_TRUE(WriteTiff(path, spec));
    uint16_t photo = 0;
    int w = 0, h = 0;
    std::vector<uint32_t> raster(2, kUntouched);
    OutputCapture cap;
    int all = readRGBtiffallparam(path.c_str(), nullptr, nullptr, &photo, &w, &h);
    int param = readRGBtiffparam(path.c_str(), &w, &h);
    cap.Stop();
    EXPECT_EQ(0, all);
    EXPECT_EQ(0, param);
    EXPECT_EQ(photometric, photo);
    EXPECT_EQ(2, w);
    EXPECT_EQ(1, h);
    EXPECT_EQ("", cap.out());
    EXPECT_EQ("", cap.err());

    OutputCapture cap2;
    int read = readRGBtiff(path.c_str(), raster.data());
    cap2.Stop();
    EXPECT_EQ(0, read);
    EXPECT_EQ("Image in file " + path + " not RGB\n", cap2.out());
    EXPECT_EQ(std::vector<uint32_t>(2, kUntouched), raster);
  }
}

// Layouts that pass the library's first look but that its RGBA reading
// cannot set up for (RGB below 8 bits per sample, with or without alpha):
// the size reading refuses them, so that no raster is made for an image
// that would read as all zero.
TEST(ReadRGBtiff, RefusesLayoutsTheReadingCannotStart) {
  struct Case {
    int bits, spp;
  };
  const Case cases[] = {{1, 3}, {2, 3}, {4, 3}, {4, 4}, {2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.spp << " samples");
    TempDir dir;
    const std::string path = dir.file("in.tif");
    TiffSpec spec = plain_rgb(8, 3);
    spec.bits = c.bits;
    spec.samples = c.spp;
    spec.alpha_declared = false;
    ASSERT_TRUE(WriteTiff(path, spec));
    int w = 0, h = 0;
    rgbtiffReport report;
    memset(&report, 0, sizeof report);
    EXPECT_EQ(0,
              readRGBtiffinfo(path.c_str(), nullptr, nullptr, nullptr, &w, &h, nullptr, &report));
    EXPECT_EQ(8, w);
    EXPECT_EQ(3, h);
    EXPECT_EQ(0u, std::string(report.why).rfind(path + ": the image cannot be converted to RGBA"))
        << report.why;
  }
}

// A file replaced between the size reading and the raster reading by one
// of the same size that the RGBA reading cannot convert: refused, and the
// raster is left alone instead of coming back black.
TEST(ReadRGBtiffraster, RefusesAFileReplacedByOneItCannotConvert) {
  TempDir dir;
  const std::string path = dir.file("in.tif");
  ASSERT_TRUE(write_rgb(path, 4, 3));
  int w = 0, h = 0;
  rgbtiffReport report;
  memset(&report, 0, sizeof report);
  ASSERT_EQ(1, readRGBtiffinfo(path.c_str(), nullptr, nullptr, nullptr, &w, &h, nullptr, &report));
  TiffSpec four_bits = plain_rgb(4, 3);
  four_bits.bits = 4;
  ASSERT_TRUE(WriteTiff(path, four_bits));
  std::vector<uint32_t> raster(12, kUntouched);
  EXPECT_EQ(0, readRGBtiffraster(path.c_str(), raster.data(), 4, 3, &report));
  EXPECT_EQ(std::vector<uint32_t>(12, kUntouched), raster);
  EXPECT_EQ(0u, std::string(report.why).rfind(path + ": the image cannot be converted to RGBA"))
      << report.why;
}

// Only regular files are opened for reading: a named pipe would block the
// open until someone wrote to it (the child is killed by its alarm if it
// does), and a directory or device cannot hold an image. Both readings
// refuse at once, with the classic message where the size reading gives
// one.
TEST(ReadRGBtiff, RefusesInputsThatAreNotRegularFiles) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.tif");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const std::string link = dir.file("null.tif");
  ASSERT_EQ(0, symlink("/dev/null", link.c_str()));
  struct Case {
    std::string name;
    const char* kind;
  };
  const Case cases[] = {
      {fifo, "a named pipe"}, {dir.path(), "a directory"}, {link, "a character device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult child = RunInChild([&] {
      alarm(20);
      int w = 0, h = 0;
      uint32_t raster = kUntouched;
      if (readRGBtiffparam(c.name.c_str(), &w, &h) != 0) return 2;
      if (readRGBtiffsized(c.name.c_str(), &raster, 1, 1) != 0) return 3;
      return raster == kUntouched ? 0 : 4;
    });
    ASSERT_EQ(0, child.exit_code()) << "signal " << child.signal();
    EXPECT_EQ("Error opening tiff file : " + c.name + "\n", child.out);
    const std::string why =
        "velk: " + c.name + ": cannot read the image: it is " + c.kind + ", not a regular file\n";
    EXPECT_EQ(why + why, child.err);
  }
}

// Floating-point samples are RGB, but the RGBA reading cannot convert them:
// accepting them would segment an all-zero raster.
TEST(ReadRGBtiff, RefusesFloatSamples) {
  TempDir dir;
  const std::string path = dir.file("float.tif");
  TiffSpec spec = plain_rgb(2, 1);
  spec.float_samples = true;
  ASSERT_TRUE(WriteTiff(path, spec));
  int w = 0, h = 0;
  OutputCapture cap;
  int result = readRGBtiffparam(path.c_str(), &w, &h);
  cap.Stop();
  EXPECT_EQ(0, result);
  EXPECT_EQ("", cap.out());
  EXPECT_EQ(0u, cap.err().rfind("velk: " + path, 0)) << cap.err();
  EXPECT_EQ(1u, std::count(cap.err().begin(), cap.err().end(), '\n')) << cap.err();
}

// No name, an empty name and a missing file: only the size reading of a
// missing file prints anything on stdout.
TEST(ReadRGBtiff, MissingOrEmptyName) {
  TempDir dir;
  const std::string missing = dir.file("absent.tif");
  struct Case {
    const char* what;
    const char* name;
    std::string param_out;
  };
  const Case cases[] = {
      {"null", nullptr, ""},
      {"empty", "", ""},
      {"missing", missing.c_str(), "Error opening tiff file : " + missing + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int w = 0, h = 0;
    uint32_t raster = kUntouched;
    OutputCapture cap;
    int param = readRGBtiffparam(c.name, &w, &h);
    cap.Stop();
    OutputCapture cap2;
    int read = readRGBtiff(c.name, &raster);
    int sized = readRGBtiffsized(c.name, &raster, 1, 1);
    cap2.Stop();
    EXPECT_EQ(0, param);
    EXPECT_EQ(c.param_out, cap.out());
    EXPECT_EQ(0, read);
    EXPECT_EQ(0, sized);
    EXPECT_EQ("", cap2.out());
    EXPECT_EQ(kUntouched, raster);
  }
}

// Files cut short: libtiff writes the directory last, so every cut loses it
// and the file cannot be opened. Nothing may be read past the end.
TEST(ReadRGBtiff, FilesCutShort) {
  TempDir dir;
  const std::string whole = dir.file("whole.tif");
  ASSERT_TRUE(write_rgb(whole, 3, 2, 1));
  const std::string bytes = ReadFile(whole);
  const size_t cuts[] = {0, 4, 8, 8 + 9, bytes.size() / 2, bytes.size() - 1};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    const std::string path = dir.file("cut.tif");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(bytes.data(), 1, cut, f);
    fclose(f);
    int w = 0, h = 0;
    std::vector<uint32_t> raster(6, kUntouched);
    OutputCapture cap;
    int param = readRGBtiffparam(path.c_str(), &w, &h);
    int read = readRGBtiff(path.c_str(), raster.data());
    cap.Stop();
    EXPECT_EQ(0, param);
    EXPECT_EQ(0, read);
    EXPECT_EQ("Error opening tiff file : " + path + "\n", cap.out());
  }
}

// A file that is not the size its raster was made for is refused before a
// single word is written, so a file replaced between the two reads cannot
// overrun the raster.
TEST(ReadRGBtiffsized, RefusesAnotherSize) {
  TempDir dir;
  const std::string path = dir.file("in.tif");
  ASSERT_TRUE(write_rgb(path, 3, 2));
  struct Case {
    int w, h, result;
  };
  const Case cases[] = {{3, 2, 1}, {2, 3, 0}, {3, 3, 0}, {6, 1, 0}, {-1, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
    std::vector<uint32_t> raster(18, kUntouched);
    OutputCapture cap;
    int result = readRGBtiffsized(path.c_str(), raster.data(), c.w, c.h);
    cap.Stop();
    EXPECT_EQ(c.result, result);
    EXPECT_EQ("", cap.out());
    if (c.result == 1) {
      EXPECT_EQ(Rgba(9, 8, 7), raster[5]);
      EXPECT_EQ(kUntouched, raster[6]);
    } else {
      EXPECT_EQ(std::vector<uint32_t>(18, kUntouched), raster);
      if (c.w >= 0) {
        EXPECT_EQ(0u, cap.err().rfind("velk: " + path, 0)) << cap.err();
      }
    }
  }
}

namespace {

// A one-channel 8-bit marker image of w x h values, top row first.
TiffSpec marker_spec(uint32_t w, uint32_t h, std::vector<uint32_t> values) {
  TiffSpec spec;
  spec.width = w;
  spec.height = h;
  spec.photometric = PHOTOMETRIC_MINISBLACK;
  spec.samples = 1;
  spec.pixels = std::move(values);
  return spec;
}

}  // namespace

// A marker image's values are seed numbers: a JPEG-compressed one (its
// values changed by the compression) is refused, not read as other seeds,
// and so is one of any compression that need not give back every value
// (LERC, or a scheme without a decoder), while the lossless ones are read;
// so is a directory whose tiles are far beyond the image (a buffer of
// gigabytes), and an Orientation that the library drops as no orientation
// at all (the rows might be meant another way round), while tiles larger
// than a small image, as writers make them, are read, and so are tiles that
// end exactly at the image's edge or part way past it. 8-bit grey, 20 x 12
// unless the row says otherwise; the values tell the pixels apart.
TEST(ReadMarkertiff, LossyOrDamagedLayoutsRefused) {
  auto values_of = [](int w, int h) {
    std::vector<uint32_t> values(size_t(w) * h);
    for (size_t k = 0; k < values.size(); k++) values[k] = uint32_t(k % 251);
    return values;
  };
  auto spec_with = [&](int compression, int tile, int w = 20, int h = 12) {
    TiffSpec spec = marker_spec(w, h, values_of(w, h));
    spec.compression = compression;
    spec.tile = tile;
    return spec;
  };
  // Rewrites the one entry of tag in the file's directory.
  auto patch_entry = [](const std::string& path, uint16_t tag, uint16_t type, uint32_t value) {
    std::string bytes = ReadFile(path);
    ASSERT_EQ("II", bytes.substr(0, 2));
    auto u16 = [&](size_t at) {
      return uint32_t(uint8_t(bytes[at])) | uint8_t(bytes[at + 1]) << 8;
    };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const size_t ifd = u32(4);
    bool patched = false;
    for (uint32_t e = 0; e < u16(ifd); e++) {
      const size_t at = ifd + 2 + 12 * size_t(e);
      if (u16(at) != tag) continue;
      const char entry[] = {char(tag & 0xff),
                            char(tag >> 8),
                            char(type),
                            0,
                            1,
                            0,
                            0,
                            0,
                            char(value & 0xff),
                            char(value >> 8 & 0xff),
                            char(value >> 16 & 0xff),
                            char(value >> 24)};
      bytes.replace(at, 12, entry, 12);
      patched = true;
    }
    ASSERT_TRUE(patched);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  };
  // A tiled file whose TileLength entry then says 2516582416 rows.
  auto huge_tiles = [&](const std::string& path) {
    ASSERT_TRUE(WriteTiff(path, spec_with(COMPRESSION_NONE, 16)));
    patch_entry(path, TIFFTAG_TILELENGTH, TIFF_LONG, 2516582416u);
  };
  // Orientation 9, which no orientation is: the library drops the tag.
  auto orientation_9 = [&](const std::string& path) {
    TiffSpec spec = spec_with(COMPRESSION_NONE, 0);
    spec.orientation = 2;
    ASSERT_TRUE(WriteTiff(path, spec));
    patch_entry(path, TIFFTAG_ORIENTATION, TIFF_SHORT, 9);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* why;  // null: read
    int w = 20, h = 12;
  };
  const Case cases[] = {
      // A tile loop that ran to the edge itself would read a tile beyond
      // the image and refuse it.
      {"tiles of 16 on 32 x 48, 2 x 3 of them",
       [&](const std::string& p) {
         ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_NONE, 16, 32, 48)));
       },
       nullptr, 32, 48},
      {"tiles of 16 on 20 x 12, cut by the edges",
       [&](const std::string& p) { ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_NONE, 16))); },
       nullptr},
      {"Deflate",
       [&](const std::string& p) {
         ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_ADOBE_DEFLATE, 0)));
       },
       nullptr},
      {"tiles of 256 on 20 x 12",
       [&](const std::string& p) { ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_NONE, 256))); },
       nullptr},
      {"JPEG",
       [&](const std::string& p) { ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_JPEG, 0))); },
       "the marker image is JPEG-compressed, which changes its values"},
      // LERC keeps each value within its maximum error, and a file made
      // with none cannot be told from one made with some.
      {"LERC, a maximum error of 3",
       [&](const std::string& p) {
         TiffSpec spec = spec_with(COMPRESSION_LERC, 0);
         spec.lerc_max_error = 3;
         ASSERT_TRUE(WriteTiff(p, spec));
       },
       "the marker image's compression, LERC, may change its values; only uncompressed, LZW, "
       "Deflate, PackBits, LZMA and ZSTD marker images are read"},
      {"LERC, lossless",
       [&](const std::string& p) { ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_LERC, 0))); },
       "the marker image's compression, LERC, may change its values; only uncompressed, LZW, "
       "Deflate, PackBits, LZMA and ZSTD marker images are read"},
      {"a scheme without a decoder (34712)",
       [&](const std::string& p) { ASSERT_TRUE(WriteTiff(p, spec_with(34712, 0))); },
       "the marker image's compression, number 34712, may change its values; only uncompressed, "
       "LZW, Deflate, PackBits, LZMA and ZSTD marker images are read"},
      {"LZW",
       [&](const std::string& p) { ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_LZW, 0))); },
       nullptr},
      {"PackBits",
       [&](const std::string& p) {
         ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_PACKBITS, 16)));
       },
       nullptr},
      {"LZMA",
       [&](const std::string& p) { ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_LZMA, 0))); },
       nullptr},
      {"ZSTD",
       [&](const std::string& p) { ASSERT_TRUE(WriteTiff(p, spec_with(COMPRESSION_ZSTD, 0))); },
       nullptr},
      {"tiles of 2516582416 rows", huge_tiles,
       "the marker image declares tiles of 16 x 2516582416 pixels for 20 x 12"},
      {"Orientation 9", orientation_9,
       "the marker image has an Orientation of no known value; only 1 (rows from the top, as "
       "stored) is read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("m.tif");
    c.make(path);
    rgbtiffReport report;
    memset(&report, 0, sizeof report);
    const std::vector<uint32_t> values = values_of(c.w, c.h);
    std::vector<int32_t> markers(values.size(), -1);
    OutputCapture cap;  // libtiff's own warnings
    const int read = readMarkertiff(path.c_str(), markers.data(), c.w, c.h, &report);
    cap.Stop();
    if (c.why == nullptr) {
      EXPECT_EQ(1, read) << report.why;
      EXPECT_EQ(std::vector<int32_t>(values.begin(), values.end()), markers);
    } else {
      EXPECT_EQ(0, read);
      EXPECT_EQ(path + ": " + c.why, std::string(report.why));
      EXPECT_EQ(std::vector<int32_t>(values.size(), -1), markers);
    }
  }
}

// A marker image is read as stored, first row first, so only Orientation 1
// or none at all means what the reading assumes: any other is refused with
// the reason naming the value, rather than read with its rows or columns
// the wrong way round. 3 x 2, 8-bit grey, the values 1..6 top row first.
TEST(ReadMarkertiff, OnlyOrientationOneOrNone) {
  struct Case {
    int orientation;  // 0: no tag
    bool read;
  };
  const Case cases[] = {{0, true}, {1, true}, {2, false}, {4, false}, {8, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    TempDir dir;
    const std::string path = dir.file("m.tif");
    TiffSpec spec = marker_spec(3, 2, {1, 2, 3, 4, 5, 6});
    spec.orientation = c.orientation;
    ASSERT_TRUE(WriteTiff(path, spec));
    rgbtiffReport report;
    memset(&report, 0, sizeof report);
    std::vector<int32_t> markers(6, -1);
    EXPECT_EQ(c.read ? 1 : 0, readMarkertiff(path.c_str(), markers.data(), 3, 2, &report));
    if (c.read) {
      EXPECT_EQ(std::vector<int32_t>({1, 2, 3, 4, 5, 6}), markers);
      EXPECT_STREQ("", report.why);
    } else {
      EXPECT_EQ(path + ": the marker image has Orientation " + std::to_string(c.orientation) +
                    "; only 1 (rows from the top, as stored) is read",
                std::string(report.why));
    }
  }
}

// Label arrays come as integers of every width, signed or not (tifffile
// writes an int32 array as signed 32-bit samples; velk's own label maps are
// 16-bit unsigned or 32-bit signed): each is read with its sign, so that a
// negative value reaches the markers' own check instead of wrapping to a
// large seed, and an unsigned value beyond a model number is refused with
// its pixel. 3 x 2, rows top first.
TEST(ReadMarkertiff, IntegerSamplesOfEveryWidth) {
  struct Case {
    int bits;
    bool is_signed;
    std::vector<int64_t> stored;
    const char* why;  // nullptr: read as stored
  };
  const Case cases[] = {
      {8, false, {0, 1, 2, 200, 255, 7}, nullptr},
      {8, true, {0, 1, -1, 100, -128, 127}, nullptr},
      {16, true, {0, 1, -2, 30000, -32768, 5}, nullptr},
      {32, true, {0, 70000, -5, 2147483647, 1, -2147483647 - 1}, nullptr},
      {32, false, {0, 70000, 3, 2147483647, 1, 9}, nullptr},
      {32,
       false,
       {0, 1, 2, 3, 2147483648LL, 4294967295LL},
       "marker (row 1, column 1) is 2147483648, above the largest model number 2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << (c.is_signed ? " signed" : " unsigned"));
    for (int tile : {0, 16}) {
      TempDir dir;
      const std::string path = dir.file("m.tif");
      TiffSpec spec = marker_spec(3, 2, {});
      spec.bits = c.bits;
      spec.signed_samples = c.is_signed;
      spec.tile = tile;
      const std::vector<int64_t> stored = c.stored;
      spec.sample = [stored](uint32_t r, uint32_t col, int) { return double(stored[r * 3 + col]); };
      ASSERT_TRUE(WriteTiff(path, spec));
      rgbtiffReport report;
      memset(&report, 0, sizeof report);
      std::vector<int32_t> markers(6, -7);
      const int read = readMarkertiff(path.c_str(), markers.data(), 3, 2, &report);
      if (c.why == nullptr) {
        EXPECT_EQ(1, read) << report.why;
        EXPECT_EQ(std::vector<int32_t>(stored.begin(), stored.end()), markers);
      } else {
        EXPECT_EQ(0, read);
        EXPECT_EQ(path + ": " + c.why, std::string(report.why));
      }
    }
  }
}

// The label maps velk writes are marker images velk reads, 16 and 32 bits.
TEST(ReadMarkertiff, ReadsTheLabelMapsWritten) {
  const std::vector<int32_t> labels = {1, 2, 70000, 2, 2147483647, 65535, 3, 1};
  for (int bits : {16, 32}) {
    SCOPED_TRACE(bits);
    TempDir dir;
    const std::string path = dir.file("labels.tif");
    std::vector<int32_t> row(4);
    rgbtiffReport report;
    memset(&report, 0, sizeof report);
    rgbtiffWriter* w = rgbtiffOpenLabels(path.c_str(), bits, 4, 2, 0, &report);
    ASSERT_NE(nullptr, w) << report.why;
    for (int r = 0; r < 2; r++) {
      for (int c = 0; c < 4; c++) {
        const int32_t v = labels[size_t(r) * 4 + c];
        row[size_t(c)] = bits == 16 ? v % 65536 : v;
      }
      ASSERT_EQ(1, rgbtiffWriteLabelRow(w, row.data()));
    }
    ASSERT_EQ(1, rgbtiffCommit(w));
    std::vector<int32_t> markers(8, -1);
    ASSERT_EQ(1, readMarkertiff(path.c_str(), markers.data(), 4, 2, &report)) << report.why;
    for (size_t p = 0; p < 8; p++)
      EXPECT_EQ(bits == 16 ? labels[p] % 65536 : labels[p], markers[p]) << p;
  }
}

// A label image's strips packed apart and appended in order give the file
// its scanlines give, byte for byte; a part that does not begin a strip,
// or ends inside one short of the image's end, is refused; parts out of
// order, a failed pack (null) and a writer fed both ways fail the image.
// 1100 16-bit labels a row are 3 rows a strip: strips begin at rows 0, 3, 6.
TEST(LabelStrips, PackedApartAreTheScanlinesBytes) {
  constexpr int w = 1100, h = 7;
  std::vector<int32_t> labels(size_t(w) * h);
  for (size_t p = 0; p < labels.size(); p++) labels[p] = int32_t(1 + p / 37 % 500);
  TempDir dir;
  rgbtiffReport report;
  memset(&report, 0, sizeof report);
  std::vector<std::string> paths;  // the writers keep their names
  paths.reserve(16);
  auto open = [&](const std::string& name) {
    paths.push_back(dir.file(name));
    return rgbtiffOpenLabels(paths.back().c_str(), 16, w, h, 3, &report);
  };
  rgbtiffWriter* w0 = open("rows.tif");
  ASSERT_NE(nullptr, w0) << report.why;
  ASSERT_EQ(3u, rgbtiffLabelStripRows(w0));
  for (int r = 0; r < h; r++) ASSERT_EQ(1, rgbtiffWriteLabelRow(w0, &labels[size_t(r) * w]));
  // Strips no more: a writer takes its rows one way.
  EXPECT_EQ(0, rgbtiffWriteStrips(w0, nullptr));
  ASSERT_EQ(1, rgbtiffCommit(w0));
  const std::string want = ReadFile(dir.file("rows.tif"));

  struct Case {
    std::vector<std::pair<int, int>> parts;  // first row, rows, packed then written in order
    bool written;
  };
  const Case cases[] = {
      {{{0, 7}}, true},
      {{{0, 3}, {3, 4}}, true},
      {{{0, 6}, {6, 1}}, true},
      {{{0, 3}, {3, 3}, {6, 1}}, true},
      {{{0, 3}, {6, 1}, {3, 3}}, false},  // out of order
      {{{0, 2}, {2, 5}}, false},          // ends inside a strip
      {{{0, 3}, {4, 3}}, false},          // begins inside one
      {{{0, 3}, {3, 5}}, false},          // past the image
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << k);
    const std::string name = "strips" + std::to_string(k++) + ".tif";
    rgbtiffWriter* wr = open(name);
    ASSERT_NE(nullptr, wr) << report.why;
    std::vector<rgbtiffStrips*> packed;
    for (const auto& part : c.parts)
      packed.push_back(
          rgbtiffPackLabelRows(wr, &labels[size_t(part.first) * w], part.first, part.second));
    int ok = 1;
    for (rgbtiffStrips* s : packed) {
      if (ok)
        ok = rgbtiffWriteStrips(wr, s);
      else
        rgbtiffFreeStrips(s);
    }
    if (ok) {
      EXPECT_EQ(1, rgbtiffCommit(wr));
    } else {
      rgbtiffAbandon(wr);
    }
    EXPECT_EQ(c.written, ok == 1);
    if (c.written) {
      EXPECT_EQ(want, ReadFile(dir.file(name)));
    } else {
      EXPECT_FALSE(FileExists(dir.file(name)));
    }
  }
  // A pack that failed fails the image, with its reason.
  rgbtiffWriter* wr = open("failed.tif");
  ASSERT_NE(nullptr, wr);
  EXPECT_EQ(0, rgbtiffWriteStrips(wr, nullptr));
  EXPECT_NE(nullptr, strstr(report.why, "out of memory for its compressed strips")) << report.why;
  rgbtiffAbandon(wr);
}

namespace {

// The bands of a threaded reading on threads of the test's own, the last
// band first, so that a band that leans on an earlier one shows.
struct BandRunner {
  int threads = 1;
  int calls = 0;
  int64_t bands = 0;
  static void run(void* self, int64_t count, void (*band)(void*, int64_t), void* bands) {
    BandRunner& r = *static_cast<BandRunner*>(self);
    r.calls++;
    r.bands = count;
    std::vector<std::thread> helpers;
    for (int t = 0; t < r.threads; t++)
      helpers.emplace_back([&, t] {
        for (int64_t k = count - 1 - t; k >= 0; k -= r.threads) band(bands, k);
      });
    for (std::thread& h : helpers) h.join();
  }
};

// A reading of the whole raster, its result, reason and diagnostics.
struct Reading {
  int result = -1;
  std::vector<uint32_t> raster;
  std::string why, err;
};

Reading read_with(const std::string& path, rgbtiffReading how, int w, int h, uint32_t fill) {
  Reading r;
  r.raster.assign(size_t(w) * h, fill);
  char* text = nullptr;
  size_t size = 0;
  FILE* err = open_memstream(&text, &size);
  rgbtiffReport report;
  memset(&report, 0, sizeof report);
  report.err = err;
  r.result = rgbtiffReadRaster(path.c_str(), &how, r.raster.data(), w, h, &report);
  fclose(err);
  r.err.assign(text, size);
  free(text);
  r.why = report.why;
  return r;
}

// Overwrites strip k of the first page with 0xff bytes, which no codec
// decodes as the strip.
bool garble_strip(const std::string& path, uint32_t k) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  uint64_t *offsets = nullptr, *counts = nullptr;
  TIFFGetField(tif, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(tif, TIFFTAG_STRIPBYTECOUNTS, &counts);
  const bool have = offsets != nullptr && counts != nullptr && k < TIFFNumberOfStrips(tif);
  const uint64_t at = have ? offsets[k] : 0, bytes = have ? counts[k] : 0;
  TIFFClose(tif);
  FILE* f = have ? fopen(path.c_str(), "r+b") : nullptr;
  if (f == nullptr) return false;
  const std::vector<uint8_t> junk(size_t(bytes), 0xff);
  const bool ok =
      fseek(f, long(at), SEEK_SET) == 0 && fwrite(junk.data(), 1, junk.size(), f) == junk.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

// The reading in bands of strips or tiles on 2, 3 and 8 threads gives the
// raster, result, reason and diagnostics of the one-thread reading, in every
// layout that places rows differently: strips of one row or of seven (the
// last band and strip uneven), tiles with a partial last row, separate
// planes, compression, the eight orientations (rows turned over or not,
// mirrored or not), 16 bits through a depth table, alpha premultiplied by
// the library, an undeclared fourth sample read opaque, greyscale through
// the colour spaces. A damaged strip that starts a band (and under strict
// reading) makes the bands fail and the image read again on one thread,
// with the same words and messages. 1024 x 257 is four bands' worth of
// pixels; one deflated strip is never banded.
TEST(RgbtiffReadRaster, BandsOnThreadsReadAsOneThread) {
  const int w = 1024, h = 257;
  std::vector<uint32_t> pixels(size_t(w) * h);
  for (size_t p = 0; p < pixels.size(); p++)
    pixels[p] = Rgba(uint32_t(p * 7) & 0xff, uint32_t(p >> 3) & 0xff,
                     uint32_t(p * 13 ^ p >> 5) & 0xff, uint32_t(p * 5 + 1) & 0xff);
  std::vector<uint8_t> depth(65536);
  for (size_t v = 0; v < depth.size(); v++) depth[v] = uint8_t((v >> 8) ^ (v & 0x0f));
  struct Case {
    const char* what;
    std::function<void(TiffSpec&)> layout;
    bool banded;
    int damaged_strip = -1;
    bool strict = false;
    bool colour_spaces = false;
    bool depth = false;
  };
  const auto deflated_sevens = [](TiffSpec& s) {
    s.rows_per_strip = 7;
    s.compression = COMPRESSION_ADOBE_DEFLATE;
  };
  const Case cases[] = {
      {"strips of one row", [](TiffSpec& s) { s.rows_per_strip = 1; }, true},
      {"deflated strips of 7 rows, a predictor",
       [&](TiffSpec& s) {
         deflated_sevens(s);
         s.predictor = PREDICTOR_HORIZONTAL;
       },
       true},
      {"LZW tiles of 16",
       [](TiffSpec& s) {
         s.tile = 16;
         s.compression = COMPRESSION_LZW;
       },
       true},
      {"separate planes, strips of 3",
       [](TiffSpec& s) {
         s.planar = true;
         s.rows_per_strip = 3;
       },
       true},
      {"tiles in separate planes",
       [](TiffSpec& s) {
         s.planar = true;
         s.tile = 32;
       },
       true},
      {"16 bits through a depth table",
       [](TiffSpec& s) {
         s.bits = 16;
         s.rows_per_strip = 5;
       },
       true, -1, false, false, true},
      {"unassociated alpha",
       [](TiffSpec& s) {
         s.samples = 4;
         s.rows_per_strip = 4;
       },
       true},
      {"undeclared fourth sample",
       [](TiffSpec& s) {
         s.samples = 4;
         s.alpha_declared = false;
         s.rows_per_strip = 4;
       },
       true},
      {"greyscale",
       [](TiffSpec& s) {
         s.photometric = PHOTOMETRIC_MINISBLACK;
         s.rows_per_strip = 6;
       },
       true, -1, false, true},
      {"one deflated strip",
       [](TiffSpec& s) {
         s.rows_per_strip = h;
         s.compression = COMPRESSION_ADOBE_DEFLATE;
       },
       false},
      {"a damaged strip, a band's first", deflated_sevens, true, 18},
      {"a damaged strip, strict", deflated_sevens, true, 18, true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (int orientation = 2; orientation <= 8; orientation++) {
    Case c = {"orientation",
              [orientation](TiffSpec& s) {
                s.orientation = orientation;
                s.rows_per_strip = 7;
              },
              true};
    all.push_back(c);
  }
  for (const Case& c : all) {
    TempDir dir;
    const std::string path = dir.file("in.tif");
    TiffSpec spec;
    spec.width = w;
    spec.height = h;
    spec.pixels = pixels;
    c.layout(spec);
    SCOPED_TRACE(testing::Message() << c.what << " " << spec.orientation);
    ASSERT_TRUE(WriteTiff(path, spec));
    if (c.damaged_strip >= 0) {
      ASSERT_TRUE(garble_strip(path, uint32_t(c.damaged_strip)));
    }
    rgbtiffReading how;
    memset(&how, 0, sizeof how);
    how.strict = c.strict;
    how.colour_spaces = c.colour_spaces;
    how.depth_map = c.depth ? depth.data() : nullptr;
    const Reading want = read_with(path, how, w, h, 0);
    EXPECT_EQ(c.strict ? 0 : 1, want.result) << want.why;
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      BandRunner runner;
      runner.threads = threads;
      how.threads = threads;
      how.parts = BandRunner::run;
      how.runner = &runner;
      const Reading got = read_with(path, how, w, h, kUntouched);
      EXPECT_EQ(c.banded ? 1 : 0, runner.calls);
      if (c.banded) {
        EXPECT_LE(2, runner.bands);
      }
      EXPECT_EQ(want.result, got.result);
      EXPECT_EQ(want.why, got.why);
      EXPECT_EQ(want.err, got.err);
      size_t wrong = 0, first_wrong = 0;
      for (size_t p = 0; p < want.raster.size(); p++)
        if (want.raster[p] != got.raster[p] && wrong++ == 0) first_wrong = p;
      EXPECT_EQ(0u, wrong) << "first wrong word " << first_wrong << ": " << got.raster[first_wrong]
                           << " for " << want.raster[first_wrong];
    }
  }
}

// The span of 16-bit colour samples read in bands of strips or tiles on 2,
// 3 and 8 threads is the one-thread span: the largest sample in a middle
// band, the smallest in the last piece, alpha beyond both (it is not a
// colour) in contiguous pixels, tiles and separate planes. A damaged strip
// holding the largest counts for nothing, on any number of threads.
TEST(RgbtiffSampleRange, BandsOnThreadsGiveTheOneThreadSpan) {
  const int w = 1024, h = 257;
  struct Case {
    const char* what;
    int rows_per_strip, tile;
    bool planar;
    int damaged_strip;  // -1: none
    uint16_t lo, hi;
  };
  const Case cases[] = {
      {"strips of 3", 3, 0, false, -1, 17, 60000},
      {"tiles of 32", 0, 32, false, -1, 17, 60000},
      {"separate planes, strips of 5", 5, 0, true, -1, 17, 60000},
      // Without it, the bottom right corner's: 1000 + 256 / 10 + 1022 / 32 + 2.
      {"the largest in a damaged strip", 3, 0, false, 130 / 3, 17, 1058},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("in.tif");
    TiffSpec spec;
    spec.width = w;
    spec.height = h;
    spec.bits = 16;
    spec.samples = 4;
    spec.alpha_associated = true;
    spec.rows_per_strip = c.rows_per_strip;
    spec.tile = c.tile;
    spec.planar = c.planar;
    spec.compression = COMPRESSION_ADOBE_DEFLATE;
    // Colours 1000 + row / 10 + col / 32 + sample but for the two extremes;
    // alpha from 5 to 65535.
    spec.sample = [](uint32_t row, uint32_t col, int s) -> double {
      if (s == 3) return row == 0 && col == 0 ? 5 : row == 100 ? 65535 : 300;
      if (row == 130 && col == 5 && s == 0) return 60000;
      if (row == 256 && col == 1023 && s == 2) return 17;
      return 1000 + row / 10 + col / 32 + s;
    };
    ASSERT_TRUE(WriteTiff(path, spec));
    if (c.damaged_strip >= 0) {
      ASSERT_TRUE(garble_strip(path, uint32_t(c.damaged_strip)));
    }
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      BandRunner runner;
      runner.threads = threads;
      rgbtiffReading how;
      memset(&how, 0, sizeof how);
      how.threads = threads;
      how.parts = threads > 1 ? BandRunner::run : nullptr;
      how.runner = &runner;
      uint16_t lo = 0, hi = 0;
      ASSERT_EQ(1, rgbtiffSampleRange(path.c_str(), &how, &lo, &hi));
      EXPECT_EQ(c.lo, lo);
      EXPECT_EQ(c.hi, hi);
      EXPECT_EQ(threads > 1 ? 1 : 0, runner.calls);
      if (threads > 1) {
        EXPECT_LE(2, runner.bands);
      }
    }
  }
}
