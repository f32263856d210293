// tests/e2e/mktiff.cc: the fixture maker and checker of the end-to-end and
// interop scripts, a command line over tests/support's writer and reader.
// Writes small TIFFs in the layouts real files come in, hand-built broken
// files, and reads back the size, tags and pixels of what velk wrote.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/image_files.h"
#include "tests/support/tiff_files.h"

namespace {

constexpr int kNoCodec = 77;  // the scripts skip a row when a codec is missing

// The default pattern: four quadrants whose channels are all nonzero (so
// the renderer's border test treats them as ordinary colours) and multiples
// of 5 (so an alpha of 51 premultiplies them exactly, to a fifth).
const char* const kQuadrants = "quads:200,100,50:50,150,250:250,200,100:100,250,150";

struct Name {
  const char* word;
  int value;
};
const Name kCompressions[] = {{"none", COMPRESSION_NONE},
                              {"lzw", COMPRESSION_LZW},
                              {"deflate", COMPRESSION_ADOBE_DEFLATE},
                              {"packbits", COMPRESSION_PACKBITS},
                              {"jpeg", COMPRESSION_JPEG}};
// -alpha: ExtraSamples value + 1, and 1 for a fourth sample left undeclared.
const Name kAlphas[] = {{"assoc", EXTRASAMPLE_ASSOCALPHA + 1},
                        {"unassoc", EXTRASAMPLE_UNASSALPHA + 1},
                        {"undeclared", 1}};
const Name kPhotometrics[] = {
    {"rgb", PHOTOMETRIC_RGB}, {"palette", PHOTOMETRIC_PALETTE}, {"grey", PHOTOMETRIC_MINISBLACK}};

template <size_t N>
bool lookup(const Name (&names)[N], const std::string& word, int& value) {
  for (const Name& n : names) {
    if (word == n.word) {
      value = n.value;
      return true;
    }
  }
  return false;
}

struct Options {
  TiffSpec spec;  // the layout; the pixels come from the pattern
  std::string pattern = kQuadrants;
  int alpha = 0;  // 0 none, else as kAlphas
  uint32_t alpha_value = 255;
  int pages = 1;
  long truncate_at = -1;
  bool garble = false;  // every strip's bytes overwritten once written
};

int usage() {
  fprintf(stderr,
          "usage: mktiff OUT [-size WxH] [-solid R,G,B] [-pattern P] [-compression none|lzw|"
          "deflate|packbits|jpeg|N]\n"
          "              [-tiled] [-planar] [-bits 1|2|4|8|16] [-float] [-alpha "
          "assoc|unassoc|undeclared]\n"
          "              [-alphavalue A] [-bigendian] [-pages N] [-orientation N] "
          "[-photometric rgb|palette|grey] [-truncate N]\n"
          "              [-garble]   (every strip overwritten with 0xff bytes)\n"
          "       P: flat:R,G,B | rows:N:R,G,B:R,G,B (the top N rows in the first colour) |\n"
          "          cols:N:R,G,B:R,G,B | quads:TL:TR:BL:BR (colours R,G,B) | noise:SEED\n"
          "       mktiff -raw OUT WxH [-truncate N]   (header, IFD, then strips; any size)\n"
          "       mktiff -png OUT KIND                (the quadrants as PNG, or broken)\n"
          "         KIND: rgb interlaced 1bit 16bit greyalpha palette truncated corrupt huge\n"
          "       mktiff -jpeg OUT KIND               (the quadrants as JPEG, or broken)\n"
          "         KIND: rgb progressive grey exif3 cmyk truncated corrupt huge\n"
          "       mktiff -show FILE                   (prints W H samples orientation artist)\n"
          "       mktiff -pixel FILE ROW COL          (prints the samples of file row ROW)\n");
  return 2;
}

bool parse_colour(const std::string& s, uint32_t& word) {
  unsigned r, g, b;
  int end = 0;
  if (sscanf(s.c_str(), "%u,%u,%u%n", &r, &g, &b, &end) != 3 || size_t(end) != s.size() ||
      r > 255 || g > 255 || b > 255)
    return false;
  word = Rgba(r, g, b);
  return true;
}

// The words of a pattern, top row first; false when it does not parse.
bool pattern_pixels(const std::string& pattern, uint32_t w, uint32_t h, std::vector<uint32_t>& px) {
  std::vector<std::string> f;
  for (size_t at = 0;;) {
    size_t colon = pattern.find(':', at);
    f.push_back(pattern.substr(at, colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  px.assign(size_t(w) * h, 0);
  uint32_t c[4];
  if (f[0] == "noise" && f.size() == 2) {
    // A fixed linear congruential sequence, one byte per sample.
    uint64_t state = strtoull(f[1].c_str(), nullptr, 10) & 0x7fffffff;
    auto next = [&] { return uint32_t((state = (state * 1103515245 + 12345) & 0x7fffffff) >> 23); };
    for (uint32_t& p : px) {
      const uint32_t r = next(), g = next(), b = next();
      p = Rgba(r, g, b);
    }
    return true;
  }
  const bool split = f[0] == "rows" || f[0] == "cols";
  const size_t colours = f[0] == "flat" ? 1 : f[0] == "quads" ? 4 : split ? 2 : 0;
  if (colours == 0 || f.size() != colours + 1 + split) return false;
  for (size_t k = 0; k < colours; k++)
    if (!parse_colour(f[1 + split + k], c[k])) return false;
  const uint32_t n = split ? uint32_t(atol(f[1].c_str())) : 0;
  for (uint32_t r = 0; r < h; r++) {
    for (uint32_t col = 0; col < w; col++) {
      size_t k = 0;
      if (f[0] == "rows") k = r >= n;
      if (f[0] == "cols") k = col >= n;
      if (f[0] == "quads") k = (r >= h / 2) * 2 + (col >= w / 2);
      px[size_t(r) * w + col] = c[k];
    }
  }
  return true;
}

// A page of the layout with the pattern's pixels. Palette files take the
// quadrant's index into the colour map whatever the pattern; associated
// alpha is stored premultiplied.
bool make_page(const Options& o, uint32_t w, uint32_t h, const std::string& pattern,
               TiffSpec& page) {
  page = o.spec;
  page.width = w;
  page.height = h;
  if (!pattern_pixels(pattern, w, h, page.pixels)) return false;
  for (uint32_t r = 0; r < h; r++) {
    for (uint32_t c = 0; c < w; c++) {
      uint32_t& p = page.pixels[size_t(r) * w + c];
      if (o.spec.photometric == PHOTOMETRIC_PALETTE) p = (r < h / 2) * 2 + (c < w / 2);
      uint32_t v[3] = {p & 0xff, p >> 8 & 0xff, p >> 16 & 0xff};
      if (o.alpha == EXTRASAMPLE_ASSOCALPHA + 1)
        for (uint32_t& x : v) x = x * o.alpha_value / 255;
      p = Rgba(v[0], v[1], v[2], o.alpha_value);
    }
  }
  return true;
}

int cut(const std::string& path, long at) {
  if (at >= 0 && truncate(path.c_str(), at) != 0) {
    perror(path.c_str());
    return 1;
  }
  return 0;
}

// Overwrites every strip or tile of the first page with 0xff bytes: the
// directory stays intact and no piece of the image decodes.
int garble(const std::string& path) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return 1;
  const bool tiled = TIFFIsTiled(tif);
  uint64_t *offsets = nullptr, *counts = nullptr;
  const uint32_t n = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  for (uint32_t k = 0; offsets != nullptr && counts != nullptr && k < n; k++)
    pieces.emplace_back(offsets[k], counts[k]);
  TIFFClose(tif);
  FILE* f = fopen(path.c_str(), "r+b");
  if (f == nullptr) return 1;
  for (const auto& p : pieces) {
    std::vector<uint8_t> junk(size_t(p.second), 0xff);
    if (fseek(f, long(p.first), SEEK_SET) != 0 ||
        fwrite(junk.data(), 1, junk.size(), f) != junk.size())
      return 1;
  }
  return fclose(f) != 0 || pieces.empty();
}

int write_tiff(const std::string& out, Options o) {
  TiffSpec& s = o.spec;
  if (s.compression == COMPRESSION_JPEG && !TIFFIsCODECConfigured(COMPRESSION_JPEG))
    return kNoCodec;
  s.samples = (s.photometric == PHOTOMETRIC_RGB ? 3 : 1) + (o.alpha != 0);
  s.alpha_declared = o.alpha > 1;
  s.alpha_associated = o.alpha == EXTRASAMPLE_ASSOCALPHA + 1;
  if (s.compression == COMPRESSION_LZW || s.compression == COMPRESSION_ADOBE_DEFLATE)
    s.predictor = PREDICTOR_HORIZONTAL;
  s.rows_per_strip = s.bits < 8 ? 1 : s.compression == COMPRESSION_JPEG ? 8 : 2;
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    // Index 3 is the top-left quadrant's colour, 0 the bottom-right's.
    std::vector<uint32_t> q;
    pattern_pixels(kQuadrants, 2, 2, q);
    const size_t n = size_t(1) << s.bits;
    s.colormap.assign(3 * n, 0);
    for (size_t k = 0; k < 4 && k < n; k++)
      for (int ch = 0; ch < 3; ch++) s.colormap[ch * n + k] = (q[3 - k] >> (8 * ch) & 0xff) * 257;
  }
  // Later pages differ from the first in size and colour, so a reader that
  // takes the wrong page shows.
  std::vector<TiffSpec> pages(size_t(o.pages > 1 ? o.pages : 1));
  bool ok = make_page(o, s.width, s.height, o.pattern, pages[0]);
  for (size_t p = 1; ok && p < pages.size(); p++) ok = make_page(o, 10, 6, "flat:5,5,5", pages[p]);
  if (!ok) return usage();
  if (!WriteTiff(out, pages)) return 1;
  if (o.garble && garble(out) != 0) return 1;
  return cut(out, o.truncate_at);
}

// Small images get one strip per row filled with the quadrant pattern;
// larger ones a single strip of no data.
int write_raw(const std::string& path, uint32_t w, uint32_t h, long truncate_at) {
  TiffSpec s;
  s.directory_first = true;
  s.orientation = 0;
  s.width = w;
  s.height = h;
  if (uint64_t(w) * h * 3 <= (1u << 20)) pattern_pixels(kQuadrants, w, h, s.pixels);
  if (!WriteTiff(path, s)) {
    perror(path.c_str());
    return 1;
  }
  return cut(path, truncate_at);
}

// Cuts the file at offset at, or overwrites the bytes there with junk.
int damage(const std::string& path, long at, const std::vector<uint8_t>& junk) {
  if (junk.empty()) return cut(path, at);
  FILE* f = fopen(path.c_str(), "r+b");
  if (f == nullptr) return 1;
  if (fseek(f, at, SEEK_SET) != 0 || fwrite(junk.data(), 1, junk.size(), f) != junk.size()) {
    fclose(f);
    return 1;
  }
  return fclose(f) != 0;
}

std::string file_bytes(const std::string& path) {
  std::string bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  for (int ch; (ch = fgetc(f)) != EOF;) bytes.push_back(char(ch));
  fclose(f);
  return bytes;
}

// The quadrant image as a PNG of the named layout. Grey layouts take the
// quadrants' red as grey; 1 bit makes the top-left and bottom-right
// quadrants white; alpha is 51 everywhere; 16 bits multiply by 257.
int write_png(const std::string& path, const std::string& kind) {
  std::vector<uint32_t> px;
  const uint32_t w = 24, h = 18;
  pattern_pixels(kQuadrants, w, h, px);
  PngSpec s;
  s.width = w;
  s.height = h;
  const bool grey = kind == "1bit" || kind == "greyalpha";
  s.colour_type = kind == "1bit" ? 0 : kind == "greyalpha" ? 4 : kind == "palette" ? 3 : 2;
  s.bits = kind == "1bit" ? 1 : kind == "16bit" ? 16 : 8;
  s.interlaced = kind == "interlaced";
  if (kind == "huge") {
    s.declared_width = s.declared_height = 100000;
    return WritePng(path, s) ? 0 : 1;
  }
  for (size_t p = 0; p < px.size(); p++) {
    const uint32_t r = uint32_t(p) / w, c = uint32_t(p) % w;
    if (kind == "1bit") {
      s.samples.push_back((r < h / 2) == (c < w / 2));
    } else if (kind == "palette") {
      s.samples.push_back(uint16_t((r >= h / 2) * 2 + (c >= w / 2)));
    } else if (grey) {
      s.samples.push_back(uint16_t(px[p] & 0xff));
      s.samples.push_back(51);
    } else {
      for (int k = 0; k < 3; k++)
        s.samples.push_back(uint16_t((px[p] >> (8 * k) & 0xff) * (s.bits == 16 ? 257 : 1)));
    }
  }
  if (kind == "palette") {
    std::vector<uint32_t> q;
    pattern_pixels(kQuadrants, 2, 2, q);
    for (uint32_t word : q)
      for (int k = 0; k < 3; k++) s.palette.push_back(uint8_t(word >> (8 * k)));
  }
  if (!WritePng(path, s)) return 1;
  // Cut, or changed, in the middle of the image data (IDAT).
  const std::string bytes = file_bytes(path);
  const size_t idat = bytes.find("IDAT");
  const long middle = long(idat + 4 + (bytes.size() - 12 - idat) / 2);
  if (kind == "truncated") return damage(path, middle, {});
  if (kind == "corrupt") return damage(path, middle, {0x12, 0x34, 0x56, 0x78});
  return 0;
}

// The quadrant image as a JPEG of the named layout; "huge" declares 60000 x
// 60000 pixels in a file of a few hundred bytes.
int write_jpeg(const std::string& path, const std::string& kind) {
  std::vector<uint32_t> px;
  JpegSpec s;
  s.width = 24;
  s.height = 18;
  pattern_pixels(kQuadrants, s.width, s.height, px);
  s.components = kind == "cmyk" ? 4 : kind == "grey" ? 1 : 3;
  s.progressive = kind == "progressive";
  s.exif_orientation = kind == "exif3" ? 3 : 0;
  for (uint32_t word : px)
    for (int k = 0; k < s.components; k++)
      s.samples.push_back(uint8_t(k < 3 ? word >> (8 * k) : 0));
  if (!WriteJpeg(path, s)) return 1;
  // Cut, or given a marker where none may be, in the middle of the
  // entropy-coded data after the start of scan.
  const std::string bytes = file_bytes(path);
  const size_t sos = bytes.find("\xff\xda");
  const long middle = long(sos + (bytes.size() - sos) / 2);
  if (kind == "truncated") return damage(path, middle, {});
  if (kind == "corrupt") return damage(path, middle, {0xff, 0xd3, 0x00, 0xff, 0xd5});
  // The SOF0 marker's height and width, big-endian after its length and
  // precision: 60000 x 60000.
  if (kind == "huge")
    return damage(path, long(bytes.find("\xff\xc0") + 5), {0xea, 0x60, 0xea, 0x60});
  return 0;
}

int show(const char* path) {
  TiffImage img;
  if (!ReadTiff(path, img)) return 1;
  printf("%d %d %d ", img.width, img.height, img.samples);
  if (img.has_orientation)
    printf("%d ", img.orientation);
  else
    printf("none ");
  printf("%s\n", img.has_artist ? img.artist.c_str() : "none");
  return 0;
}

// The raw samples of one pixel of an 8-bit contiguous file, as stored: file
// row 0 is the first scanline, whatever the Orientation tag says.
int pixel(const char* path, uint32_t row, uint32_t col) {
  TiffImage img;
  if (!ReadTiff(path, img) || img.bits != 8 || row >= uint32_t(img.height) ||
      col >= uint32_t(img.width))
    return 1;
  const uint8_t* p = &img.bytes[(size_t(row) * img.width + col) * img.samples];
  for (int k = 0; k < img.samples; k++) printf(k ? " %u" : "%u", p[k]);
  printf("\n");
  return 0;
}

bool parse_size(const char* s, uint32_t& w, uint32_t& h) {
  unsigned long long a = 0, b = 0;
  if (sscanf(s, "%llux%llu", &a, &b) != 2 || a > 0xffffffffull || b > 0xffffffffull) return false;
  w = uint32_t(a);
  h = uint32_t(b);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // The checks read velk's own files, whose fourth sample is undeclared.
  TIFFSetWarningHandler(nullptr);
  std::string first = argv[1];
  if (first == "-show" && argc == 3) return show(argv[2]);
  if (first == "-pixel" && argc == 5)
    return pixel(argv[2], uint32_t(atol(argv[3])), uint32_t(atol(argv[4])));
  if (first == "-png" && argc == 4) return write_png(argv[2], argv[3]);
  if (first == "-jpeg" && argc == 4) return write_jpeg(argv[2], argv[3]);
  if (first == "-raw") {
    uint32_t w = 0, h = 0;
    long at = -1;
    if (argc == 6 && strcmp(argv[4], "-truncate") == 0) at = atol(argv[5]);
    if ((argc != 4 && argc != 6) || !parse_size(argv[3], w, h)) return usage();
    return write_raw(argv[2], w, h, at);
  }
  Options o;
  TiffSpec& s = o.spec;
  s.width = 24;
  s.height = 18;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "-tiled") {
      s.tile = 16;
    } else if (a == "-planar") {
      s.planar = true;
    } else if (a == "-bigendian") {
      s.big_endian = true;
    } else if (a == "-float") {
      s.float_samples = true;
    } else if (a == "-garble") {
      o.garble = true;
    } else if (v == nullptr) {
      return usage();
    } else if (a == "-size") {
      if (!parse_size(v, s.width, s.height)) return usage();
      i++;
    } else if (a == "-solid") {
      o.pattern = std::string("flat:") + argv[++i];
    } else if (a == "-pattern") {
      o.pattern = argv[++i];
    } else if (a == "-compression") {
      const std::string c = argv[++i];
      if (!lookup(kCompressions, c, s.compression)) {
        // Any other scheme number: its strips hold the plain samples.
        if (c.find_first_not_of("0123456789") != std::string::npos || c.size() > 5) return usage();
        s.compression = atoi(c.c_str());
      }
    } else if (a == "-bits") {
      s.bits = atoi(argv[++i]);
    } else if (a == "-alpha") {
      if (!lookup(kAlphas, argv[++i], o.alpha)) return usage();
    } else if (a == "-alphavalue") {
      o.alpha_value = uint32_t(atoi(argv[++i]));
      if (o.alpha_value > 255) return usage();
    } else if (a == "-pages") {
      o.pages = atoi(argv[++i]);
    } else if (a == "-orientation") {
      s.orientation = atoi(argv[++i]);
    } else if (a == "-photometric") {
      if (!lookup(kPhotometrics, argv[++i], s.photometric)) return usage();
    } else if (a == "-truncate") {
      o.truncate_at = atol(argv[++i]);
    } else {
      return usage();
    }
  }
  return write_tiff(first, o);
}
