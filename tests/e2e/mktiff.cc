// tests/e2e/mktiff.cc: the fixture maker and checker of the end-to-end
// scripts. Writes small TIFFs in the layouts real files come in, hand-built
// broken files that libtiff would refuse to write, and reads back the size,
// tags and pixels of what velk wrote.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int kNoCodec = 77;  // the scripts skip a row when a codec is missing

struct Rgb {
  uint8_t r, g, b;
};

// The quadrant pattern: four colours whose channels are all nonzero (so the
// renderer's border test treats them as ordinary colours) and multiples of 5
// (so an alpha of 51 premultiplies them exactly, to a fifth).
constexpr Rgb kTopLeft{200, 100, 50};
constexpr Rgb kTopRight{50, 150, 250};
constexpr Rgb kBottomLeft{250, 200, 100};
constexpr Rgb kBottomRight{100, 250, 150};

struct Options {
  std::string out;
  uint32_t width = 24, height = 18;
  bool solid = false;
  Rgb colour{0, 0, 0};
  uint16_t compression = COMPRESSION_NONE;
  bool tiled = false, planar = false, bigendian = false, is_float = false;
  int bits = 8;
  int alpha = 0;  // 0 none, else ExtraSamples value + 1 (0 = undeclared)
  int alpha_value = 255;
  int pages = 1;
  int orientation = 1;  // 0: no Orientation tag
  uint16_t photometric = PHOTOMETRIC_RGB;
  long truncate_at = -1;
  bool garble = false;  // every strip's bytes overwritten once written
};

int usage() {
  fprintf(stderr,
          "usage: mktiff OUT [-size WxH] [-solid R,G,B] [-compression none|lzw|deflate|packbits|"
          "jpeg|N]\n"
          "              [-tiled] [-planar] [-bits 1|2|4|8|16] [-float] [-alpha "
          "assoc|unassoc|undeclared]"
          "\n"
          "              [-alphavalue A] [-bigendian] [-pages N] [-orientation N] "
          "[-photometric rgb|palette|grey] [-truncate N]\n"
          "              [-garble]   (every strip overwritten with 0xff bytes)\n"
          "       mktiff -raw OUT WxH [-truncate N]   (header, IFD, then strips; any size)\n"
          "       mktiff -show FILE                   (prints W H samples orientation artist)\n"
          "       mktiff -pixel FILE ROW COL          (prints the samples of file row ROW)\n");
  return 2;
}

Rgb pattern_at(const Options& o, uint32_t row, uint32_t col) {
  if (o.solid) return o.colour;
  bool top = row < o.height / 2, left = col < o.width / 2;
  return top ? (left ? kTopLeft : kTopRight) : (left ? kBottomLeft : kBottomRight);
}

// Associated alpha is stored premultiplied; everything else stores the colour.
uint8_t stored(uint8_t v, const Options& o) {
  if (o.alpha == EXTRASAMPLE_ASSOCALPHA + 1) return uint8_t(v * o.alpha_value / 255);
  return v;
}

// The samples of one pixel, each as a value in 0..1 of the full scale.
void pixel_samples(const Options& o, uint32_t row, uint32_t col, std::vector<double>& s) {
  Rgb p = pattern_at(o, row, col);
  s.clear();
  if (o.photometric == PHOTOMETRIC_MINISBLACK) {
    s.push_back(p.r / 255.0);
  } else if (o.photometric == PHOTOMETRIC_PALETTE) {
    s.push_back(((row < o.height / 2) * 2 + (col < o.width / 2)) / 255.0);
  } else {
    s.push_back(stored(p.r, o) / 255.0);
    s.push_back(stored(p.g, o) / 255.0);
    s.push_back(stored(p.b, o) / 255.0);
  }
  if (o.alpha != 0) s.push_back(o.alpha_value / 255.0);
}

// Samples of fewer than 8 bits, packed from the most significant bit of
// each byte as TIFF stores them; every row starts on a byte.
void pack_line(const Options& o, uint32_t row, int plane, int per_pixel,
               std::vector<uint8_t>& line) {
  std::fill(line.begin(), line.end(), 0);
  std::vector<double> s;
  const int top = (1 << o.bits) - 1;
  size_t bit = 0;
  for (uint32_t c = 0; c < o.width; c++) {
    pixel_samples(o, row, c, s);
    for (int k = 0; k < per_pixel; k++, bit += size_t(o.bits)) {
      const unsigned v = unsigned(s[o.planar ? plane : k] * top + 0.5);
      line[bit / 8] |= uint8_t(v << (8 - o.bits - int(bit % 8)));
    }
  }
}

void put_sample(uint8_t* dst, const Options& o, double v) {
  if (o.is_float) {
    float f = float(v);
    memcpy(dst, &f, 4);
  } else if (o.bits == 16) {
    uint16_t w = uint16_t(v * 255.0 + 0.5) * 257;  // exact 8-bit value scaled to 16 bits
    memcpy(dst, &w, 2);
  } else {
    *dst = uint8_t(v * 255.0 + 0.5);
  }
}

int write_page(TIFF* tif, const Options& o) {
  std::vector<double> s;
  pixel_samples(o, 0, 0, s);
  const int spp = int(s.size());
  const int bps = o.is_float ? 32 : o.bits;
  const int bytes = bps / 8;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, o.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, o.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, o.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  if (o.is_float) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  if (o.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(o.orientation));
  if (o.alpha > 1) {
    uint16_t extra = uint16_t(o.alpha - 1);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (o.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> map(256, 0);
    const Rgb q[4] = {kBottomRight, kBottomLeft, kTopRight, kTopLeft};
    std::vector<uint16_t> r(map), g(map), b(map);
    for (int k = 0; k < 4; k++) {
      r[k] = q[k].r * 257;
      g[k] = q[k].g * 257;
      b[k] = q[k].b * 257;
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, o.compression)) return 0;
  if (o.compression == COMPRESSION_LZW || o.compression == COMPRESSION_ADOBE_DEFLATE)
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (o.compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);

  const int planes = o.planar ? spp : 1;
  const int per_pixel = o.planar ? 1 : spp;
  if (o.tiled) {
    const uint32_t tw = 16, th = 16;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, th);
    std::vector<uint8_t> tile(size_t(tw) * th * per_pixel * bytes);
    for (int plane = 0; plane < planes; plane++) {
      for (uint32_t y = 0; y < o.height; y += th) {
        for (uint32_t x = 0; x < o.width; x += tw) {
          std::fill(tile.begin(), tile.end(), 0);
          for (uint32_t r = 0; r < th && y + r < o.height; r++) {
            for (uint32_t c = 0; c < tw && x + c < o.width; c++) {
              pixel_samples(o, y + r, x + c, s);
              for (int k = 0; k < per_pixel; k++)
                put_sample(&tile[((r * tw + c) * per_pixel + k) * bytes], o,
                           s[o.planar ? plane : k]);
            }
          }
          if (TIFFWriteTile(tif, tile.data(), x, y, 0, uint16_t(plane)) < 0) return 0;
        }
      }
    }
  } else if (o.bits < 8 || !TIFFIsCODECConfigured(o.compression)) {
    // One row per strip, stored as raw bytes: the library packs no samples
    // below 8 bits, and encodes nothing for a scheme it lacks (whose
    // strips then hold the plain samples under the foreign tag).
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    std::vector<uint8_t> line((size_t(o.width) * per_pixel * bps + 7) / 8);
    for (int plane = 0; plane < planes; plane++) {
      for (uint32_t r = 0; r < o.height; r++) {
        if (o.bits < 8) {
          pack_line(o, r, plane, per_pixel, line);
        } else {
          for (uint32_t c = 0; c < o.width; c++) {
            pixel_samples(o, r, c, s);
            for (int k = 0; k < per_pixel; k++)
              put_sample(&line[(c * per_pixel + k) * bytes], o, s[o.planar ? plane : k]);
          }
        }
        const uint32_t strip = uint32_t(plane) * o.height + r;
        if (TIFFWriteRawStrip(tif, strip, line.data(), tmsize_t(line.size())) < 0) return 0;
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.compression == COMPRESSION_JPEG ? 8 : 2);
    std::vector<uint8_t> line(size_t(o.width) * per_pixel * bytes);
    for (int plane = 0; plane < planes; plane++) {
      for (uint32_t r = 0; r < o.height; r++) {
        for (uint32_t c = 0; c < o.width; c++) {
          pixel_samples(o, r, c, s);
          for (int k = 0; k < per_pixel; k++)
            put_sample(&line[(c * per_pixel + k) * bytes], o, s[o.planar ? plane : k]);
        }
        if (TIFFWriteScanline(tif, line.data(), r, uint16_t(plane)) < 0) return 0;
      }
    }
  }
  return TIFFWriteDirectory(tif);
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

int write_tiff(Options o) {
  if (o.compression == COMPRESSION_JPEG && !TIFFIsCODECConfigured(COMPRESSION_JPEG))
    return kNoCodec;
  TIFF* tif = TIFFOpen(o.out.c_str(), o.bigendian ? "wb" : "wl");
  if (tif == nullptr) return 1;
  int ok = write_page(tif, o);
  // Later pages differ from the first in size and colour, so a reader that
  // takes the wrong page shows.
  Options next = o;
  next.width = 10;
  next.height = 6;
  next.solid = true;
  next.colour = {5, 5, 5};
  for (int p = 1; ok && p < o.pages; p++) ok = write_page(tif, next);
  TIFFClose(tif);
  if (!ok) return 1;
  if (o.garble && garble(o.out) != 0) return 1;
  return cut(o.out, o.truncate_at);
}

void put16(std::vector<uint8_t>& f, size_t at, uint16_t v) {
  f[at] = v & 0xff;
  f[at + 1] = v >> 8;
}
void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) f[at + k] = (v >> (8 * k)) & 0xff;
}

// A little-endian RGB file laid out header, directory, arrays, then strips,
// with any declared size: libtiff will not write a zero or oversized image,
// and its own files keep the directory at the end, where a cut loses it.
// Small images get one strip per row filled with the quadrant pattern;
// larger ones a single strip of no data.
int write_raw(const std::string& path, uint32_t w, uint32_t h, long truncate_at) {
  const uint64_t data = uint64_t(w) * h * 3;
  const bool real = data <= (1u << 20) && h > 0;
  const uint32_t strips = real ? h : 1;
  const uint32_t rows_per_strip = real ? 1 : (h > 0 ? h : 1);
  constexpr uint16_t kEntries = 10;
  const size_t ifd = 8, bps = ifd + 2 + kEntries * 12 + 4;
  const size_t offsets = bps + 6, counts = offsets + 4 * strips, pixels = counts + 4 * strips;
  std::vector<uint8_t> f(pixels + (real ? data : 0), 0);
  f[0] = 'I';
  f[1] = 'I';
  put16(f, 2, 42);
  put32(f, 4, ifd);
  put16(f, ifd, kEntries);
  size_t e = ifd + 2;
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(f, e, tag);
    put16(f, e + 2, type);
    put32(f, e + 4, count);
    if (type == 3 && count == 1)
      put16(f, e + 8, uint16_t(value));
    else
      put32(f, e + 8, value);
    e += 12;
  };
  const uint32_t strip_bytes = real ? w * 3 : uint32_t(data > 0xffffffffu ? 0xffffffffu : data);
  entry(256, 4, 1, w);
  entry(257, 4, 1, h);
  entry(258, 3, 3, uint32_t(bps));
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 2);
  entry(273, 4, strips, strips == 1 ? uint32_t(pixels) : uint32_t(offsets));
  entry(277, 3, 1, 3);
  entry(278, 4, 1, rows_per_strip);
  entry(279, 4, strips, strips == 1 ? strip_bytes : uint32_t(counts));
  entry(284, 3, 1, 1);
  put32(f, e, 0);  // no next directory
  for (int k = 0; k < 3; k++) put16(f, bps + 2 * k, 8);
  if (strips > 1) {
    for (uint32_t s = 0; s < strips; s++) {
      put32(f, offsets + 4 * s, uint32_t(pixels + size_t(s) * w * 3));
      put32(f, counts + 4 * s, w * 3);
    }
  }
  if (real) {
    Options o;
    o.width = w;
    o.height = h;
    for (uint32_t r = 0; r < h; r++) {
      for (uint32_t c = 0; c < w; c++) {
        Rgb p = pattern_at(o, r, c);
        uint8_t* px = &f[pixels + (size_t(r) * w + c) * 3];
        px[0] = p.r;
        px[1] = p.g;
        px[2] = p.b;
      }
    }
  }
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr || fwrite(f.data(), 1, f.size(), out) != f.size() || fclose(out) != 0) {
    perror(path.c_str());
    return 1;
  }
  return cut(path, truncate_at);
}

int show(const char* path) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return 1;
  uint32_t w = 0, h = 0;
  uint16_t spp = 0, orientation = 0;
  char* artist = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  bool has_orientation = TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
  bool has_artist = TIFFGetField(tif, TIFFTAG_ARTIST, &artist);
  printf("%u %u %u ", w, h, spp);
  if (has_orientation)
    printf("%u ", orientation);
  else
    printf("none ");
  printf("%s\n", has_artist ? artist : "none");
  TIFFClose(tif);
  return 0;
}

// The raw samples of one pixel of an 8-bit contiguous file, as stored: file
// row 0 is the first scanline, whatever the Orientation tag says.
int pixel(const char* path, uint32_t row, uint32_t col) {
  TIFF* tif = TIFFOpen(path, "r");
  if (tif == nullptr) return 1;
  uint32_t w = 0, h = 0;
  uint16_t spp = 0, bps = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  int status = 1;
  std::vector<uint8_t> line(TIFFScanlineSize(tif));
  if (bps == 8 && row < h && col < w && TIFFReadScanline(tif, line.data(), row, 0) >= 0) {
    for (uint16_t k = 0; k < spp; k++) printf(k ? " %u" : "%u", line[size_t(col) * spp + k]);
    printf("\n");
    status = 0;
  }
  TIFFClose(tif);
  return status;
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
  if (first == "-raw") {
    uint32_t w = 0, h = 0;
    long at = -1;
    if (argc == 6 && strcmp(argv[4], "-truncate") == 0) at = atol(argv[5]);
    if ((argc != 4 && argc != 6) || !parse_size(argv[3], w, h)) return usage();
    return write_raw(argv[2], w, h, at);
  }
  Options o;
  o.out = first;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "-tiled") {
      o.tiled = true;
    } else if (a == "-planar") {
      o.planar = true;
    } else if (a == "-bigendian") {
      o.bigendian = true;
    } else if (a == "-float") {
      o.is_float = true;
    } else if (a == "-garble") {
      o.garble = true;
    } else if (v == nullptr) {
      return usage();
    } else if (a == "-size") {
      if (!parse_size(v, o.width, o.height)) return usage();
      i++;
    } else if (a == "-solid") {
      unsigned r, g, b;
      if (sscanf(v, "%u,%u,%u", &r, &g, &b) != 3) return usage();
      o.solid = true;
      o.colour = {uint8_t(r), uint8_t(g), uint8_t(b)};
      i++;
    } else if (a == "-compression") {
      std::string c = argv[++i];
      if (c == "none")
        o.compression = COMPRESSION_NONE;
      else if (c == "lzw")
        o.compression = COMPRESSION_LZW;
      else if (c == "deflate")
        o.compression = COMPRESSION_ADOBE_DEFLATE;
      else if (c == "packbits")
        o.compression = COMPRESSION_PACKBITS;
      else if (c == "jpeg")
        o.compression = COMPRESSION_JPEG;
      else if (c.find_first_not_of("0123456789") == std::string::npos && c.size() <= 5)
        o.compression = uint16_t(atoi(c.c_str()));  // any scheme number, raw strips
      else
        return usage();
    } else if (a == "-bits") {
      o.bits = atoi(argv[++i]);
    } else if (a == "-alpha") {
      std::string k = argv[++i];
      if (k == "assoc")
        o.alpha = EXTRASAMPLE_ASSOCALPHA + 1;
      else if (k == "unassoc")
        o.alpha = EXTRASAMPLE_UNASSALPHA + 1;
      else if (k == "undeclared")
        o.alpha = 1;
      else
        return usage();
    } else if (a == "-alphavalue") {
      o.alpha_value = atoi(argv[++i]);
    } else if (a == "-pages") {
      o.pages = atoi(argv[++i]);
    } else if (a == "-orientation") {
      o.orientation = atoi(argv[++i]);
    } else if (a == "-photometric") {
      std::string p = argv[++i];
      if (p == "rgb")
        o.photometric = PHOTOMETRIC_RGB;
      else if (p == "palette")
        o.photometric = PHOTOMETRIC_PALETTE;
      else if (p == "grey")
        o.photometric = PHOTOMETRIC_MINISBLACK;
      else
        return usage();
    } else if (a == "-truncate") {
      o.truncate_at = atol(argv[++i]);
    } else {
      return usage();
    }
  }
  return write_tiff(o);
}
