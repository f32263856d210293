// fuzz/make_seeds.cc: writes the seed corpora of the fuzz targets: tiny
// TIFFs in the layouts the reader must handle (and a few it must refuse),
// the same images behind fuzz_run's header bytes, and model files.
// Usage: make_seeds <corpus dir>; it fills <dir>/fuzz_load, fuzz_run and
// fuzz_models, which must exist. The output is deterministic.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tiffio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Layout {
  const char* name;
  int width, height;
  int bits = 8, samples = 3;
  uint16_t photometric = PHOTOMETRIC_RGB;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t compression = COMPRESSION_NONE;
  int predictor = 0;
  int rows_per_strip = 0;  // 0: one strip
  int tile = 0;            // tile side; 0: strips
  int extra = -1;          // ExtraSamples value for the fourth sample; -1: no tag
  int orientation = 1;     // 0: no tag
  bool big_endian = false;
  bool float_samples = false;
  bool two_images = false;
};

// Distinct, structured sample values: a gradient with a block of another
// colour, so that the conversions that shuffle rows or channels show up.
uint32_t sample(int row, int col, int s, int maxval) {
  int v = (row * 53 + col * 29 + s * 71) % 256;
  if (row >= 1 && col >= 2 && col <= 3) v = s == 0 ? 250 : 10 * s;
  return uint32_t(uint64_t(v) * uint64_t(maxval) / 255);
}

bool write_tiff(const std::string& path, const Layout& l) {
  TIFF* tif = TIFFOpen(path.c_str(), l.big_endian ? "wb" : "wl");
  if (tif == nullptr) return false;
  for (int dir = 0; dir < (l.two_images ? 2 : 1); dir++) {
    const int w = l.width + dir, h = l.height;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(l.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(l.samples));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, l.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, l.compression);
    if (l.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(l.predictor));
    if (l.float_samples) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    if (l.orientation) TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(l.orientation));
    if (l.extra >= 0) {
      uint16_t extra = uint16_t(l.extra);
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "make_seeds");
    TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "seed");
    std::vector<uint16_t> map[3];
    if (l.photometric == PHOTOMETRIC_PALETTE) {
      for (int c = 0; c < 3; c++) {
        map[c].resize(size_t(1) << l.bits);
        for (size_t i = 0; i < map[c].size(); i++)
          map[c][i] = uint16_t((i * 4099 * (c + 1)) & 0xffff);
      }
      TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    const int maxval = l.bits >= 16 ? 65535 : (1 << l.bits) - 1;
    const bool separate = l.planar == PLANARCONFIG_SEPARATE;
    const int per_pixel = separate ? 1 : l.samples;
    const int planes = separate ? l.samples : 1;
    // Packs one row (or one tile row) of the given plane at the file's depth.
    auto pack = [&](int row, int col0, int cols, int plane, uint8_t* out) {
      size_t bitpos = 0;
      memset(out, 0, (size_t(cols) * per_pixel * l.bits + 7) / 8);
      for (int c = 0; c < cols; c++) {
        for (int s = 0; s < per_pixel; s++) {
          int ch = separate ? plane : s;
          uint32_t v = (row < h && col0 + c < w) ? sample(row, col0 + c, ch, maxval) : 0;
          if (l.float_samples) {
            float f = float(v) / 255.0f;
            memcpy(out + bitpos / 8, &f, 4);
          } else if (l.bits == 16) {
            uint16_t v16 = uint16_t(v);
            memcpy(out + bitpos / 8, &v16, 2);
          } else if (l.bits == 8) {
            out[bitpos / 8] = uint8_t(v);
          } else {
            for (int b = l.bits - 1; b >= 0; b--, bitpos++)
              if ((v >> b) & 1) out[bitpos / 8] |= uint8_t(0x80 >> (bitpos % 8));
            bitpos -= l.bits;
          }
          bitpos += l.bits;
        }
      }
    };
    bool ok = true;
    if (l.tile) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(l.tile));
      TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(l.tile));
      const size_t row_bytes = (size_t(l.tile) * per_pixel * l.bits + 7) / 8;
      std::vector<uint8_t> buf(row_bytes * l.tile);
      for (int plane = 0; plane < planes; plane++)
        for (int ty = 0; ty < h; ty += l.tile)
          for (int tx = 0; tx < w; tx += l.tile) {
            for (int r = 0; r < l.tile; r++) pack(ty + r, tx, l.tile, plane, &buf[r * row_bytes]);
            if (TIFFWriteTile(tif, buf.data(), uint32_t(tx), uint32_t(ty), 0, uint16_t(plane)) < 0)
              ok = false;
          }
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(l.rows_per_strip ? l.rows_per_strip : h));
      std::vector<uint8_t> buf(size_t(TIFFScanlineSize(tif)) + 8);
      for (int plane = 0; plane < planes; plane++)
        for (int r = 0; r < h; r++) {
          pack(r, 0, w, plane, buf.data());
          if (TIFFWriteScanline(tif, buf.data(), uint32_t(r), uint16_t(plane)) < 0) ok = false;
        }
    }
    if (!ok || !TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return false;
    }
  }
  TIFFClose(tif);
  return true;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(uint8_t(c));
  fclose(f);
  return out;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

Layout L(const char* name, int w, int h) {
  Layout l;
  l.name = name;
  l.width = w;
  l.height = h;
  return l;
}

std::vector<Layout> layouts() {
  std::vector<Layout> v;
  Layout l = L("rgb8_strips", 7, 5);
  l.rows_per_strip = 2;
  v.push_back(l);
  l = L("rgb8_lzw_predictor", 9, 6);
  l.compression = COMPRESSION_LZW;
  l.predictor = 2;
  v.push_back(l);
  l = L("rgb8_tiled", 20, 18);
  l.tile = 16;
  l.compression = TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) ? COMPRESSION_ADOBE_DEFLATE
                                                                   : COMPRESSION_LZW;
  v.push_back(l);
  l = L("rgb8_planar_packbits", 6, 4);
  l.planar = PLANARCONFIG_SEPARATE;
  l.compression = COMPRESSION_PACKBITS;
  l.rows_per_strip = 3;
  v.push_back(l);
  l = L("rgb16", 5, 3);
  l.bits = 16;
  v.push_back(l);
  l = L("rgba_associated", 5, 4);
  l.samples = 4;
  l.extra = EXTRASAMPLE_ASSOCALPHA;
  v.push_back(l);
  l = L("rgba16_unassociated_planar", 4, 3);
  l.samples = 4;
  l.bits = 16;
  l.extra = EXTRASAMPLE_UNASSALPHA;
  l.planar = PLANARCONFIG_SEPARATE;
  v.push_back(l);
  l = L("rgb8_four_samples_no_extrasamples", 5, 3);
  l.samples = 4;
  v.push_back(l);
  l = L("rgb8_bigendian_orient3", 7, 5);
  l.big_endian = true;
  l.orientation = 3;
  v.push_back(l);
  l = L("rgb16_bigendian_lzw", 6, 5);
  l.big_endian = true;
  l.bits = 16;
  l.compression = COMPRESSION_LZW;
  v.push_back(l);
  l = L("rgb8_orient6_two_images", 5, 3);
  l.orientation = 6;
  l.two_images = true;
  v.push_back(l);
  l = L("rgb8_1x1_no_orientation", 1, 1);
  l.orientation = 0;
  v.push_back(l);
  l = L("rgb8_tiled_planar", 17, 3);
  l.tile = 16;
  l.planar = PLANARCONFIG_SEPARATE;
  l.compression = COMPRESSION_LZW;
  v.push_back(l);
  // Layouts the loader must refuse or only half convert.
  l = L("refuse_palette4", 5, 3);
  l.bits = 4;
  l.samples = 1;
  l.photometric = PHOTOMETRIC_PALETTE;
  v.push_back(l);
  l = L("refuse_grey8", 5, 3);
  l.samples = 1;
  l.photometric = PHOTOMETRIC_MINISBLACK;
  v.push_back(l);
  l = L("refuse_rgb_float", 3, 2);
  l.bits = 32;
  l.float_samples = true;
  v.push_back(l);
  l = L("odd_rgb4", 5, 3);
  l.bits = 4;
  v.push_back(l);
  l = L("odd_rgb2_planar", 6, 3);
  l.bits = 2;
  l.planar = PLANARCONFIG_SEPARATE;
  v.push_back(l);
  return v;
}

struct ModelSeed {
  const char* name;
  uint8_t flags;     // fuzz_models' flag byte
  const char* text;  // the model files, separated by '|'
};

const ModelSeed kModelSeeds[] = {
    {"one_model", 0x00, "1\t2\n0\t0\n-1\t-1\n"},
    {"two_models_blanks", 0x01, "4 6\n-1 -1\n|2\t3\n2\t4\n-1\t-1\n"},
    {"three_overlapping_export", 0x0a,
     "0\t0\n1\t1\n-1\t-1\n|1\t1\n2\t2\n-1\t-1\n|2\t2\n3\t3\n-1\t-1\n"},
    {"aligned_no_final_newline", 0x03, "   1     5\n-1 -1"},
    {"missing_file", 0x12, "0\t0\n-1\t-1\n"},
    {"ends_early", 0x02, "0\t1\n"},
    {"outside_image", 0x01, "9\t9\n-1\t-1\n"},
    {"not_numbers", 0x00, "x y\n"},
    {"first_model_empty", 0x0b, "-1\t-1\n|3\t3\n-1\t-1\n"},
    {"corners_random_colours", 0x0f, "0\t0\n4\t6\n0\t6\n4\t0\n-1\t-1\n|2\t3\n-1\t-1\n"},
    {"tiny_1x1", 0x23, "0\t0\n-1\t-1\n"},
    {"column_1x6_markers", 0x4f, "0\t0\n5\t0\n-1\t-1\n|3\t0\n-1\t-1\n"},
    {"row_6x1", 0x61, "0\t5\n-1\t-1\n"},
    {"large_13x9_export", 0xa8, "8\t12\n0\t0\n4\t6\n-1\t-1\n|4\t7\n-1\t-1\n"},
    {"after_terminator", 0x06, "1\t1\n-1\t-1\n-1\t5\n|0\t4\n-1\t-1\njunk"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds <corpus dir>\n");
    return 2;
  }
  TIFFSetWarningHandler(nullptr);
  const std::string dir = argv[1];
  const std::string tmp = dir + "/.make_seeds.tmp";
  // fuzz_run's header bytes: output type, border colour, export, model count
  // and markers, varied across the images, with different pixel picks.
  const uint8_t headers[][2] = {{0x00, 0},  {0x15, 3},  {0x2a, 7},  {0x73, 11}, {0x1c, 200},
                                {0x68, 42}, {0x32, 99}, {0x4b, 17}, {0x01, 5}};
  int index = 0, failed = 0;
  for (const Layout& l : layouts()) {
    if (l.compression != COMPRESSION_NONE && !TIFFIsCODECConfigured(l.compression)) continue;
    if (!write_tiff(tmp, l)) {
      fprintf(stderr, "make_seeds: %s: libtiff refused the layout\n", l.name);
      failed = 1;
      continue;
    }
    std::vector<uint8_t> tiff = read_bytes(tmp);
    unlink(tmp.c_str());
    if (!write_bytes(dir + "/fuzz_load/" + l.name + ".tif", tiff)) failed = 1;
    const uint8_t* h = headers[index++ % (sizeof headers / sizeof headers[0])];
    std::vector<uint8_t> run(h, h + 2);
    run.insert(run.end(), tiff.begin(), tiff.end());
    if (!write_bytes(dir + "/fuzz_run/" + l.name + ".bin", run)) failed = 1;
  }
  for (const ModelSeed& m : kModelSeeds) {
    std::vector<uint8_t> bytes(1, m.flags);
    bytes.insert(bytes.end(), m.text, m.text + strlen(m.text));
    if (!write_bytes(dir + "/fuzz_models/" + m.name + ".txt", bytes)) failed = 1;
  }
  return failed;
}
