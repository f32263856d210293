// fuzz/make_seeds.cc: writes the seed corpora of the fuzz targets: tiny
// TIFFs in the layouts the reader must handle (and a few it must refuse),
// the same images behind fuzz_run's header bytes, and model files.
// Usage: make_seeds <corpus dir>; it fills <dir>/fuzz_load, fuzz_run,
// fuzz_models, fuzz_png and fuzz_jpeg, which must exist. The output is deterministic.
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

// The name becomes the file stem in both fuzz_load (.tif) and fuzz_run (.bin), so two seeds with
// the same name would overwrite each other.
struct Seed {
  const char* name;
  TiffSpec spec;
  bool two_images = false;  // a second image one column wider
};

// Distinct, structured sample values: a gradient with a block of another
// colour, so that the conversions that shuffle rows or channels show up.
uint32_t sample(uint32_t row, uint32_t col, int s, int maxval) {
  // Each term steps by an odd amount and wraps at 256, so neighbouring rows, columns and channels
  // differ. Row 1, column 1, channel 0 gives 53 + 29 = 82.
  int v = (int(row) * 53 + int(col) * 29 + s * 71) % 256;
  // From row 1 down, columns 2 and 3 hold 250, 10, 20 for channels 0, 1, 2: a nearly pure red
  // block whose colour shows at once if channels are swapped.
  if (row >= 1 && col >= 2 && col <= 3) v = s == 0 ? 250 : 10 * s;
  // Scales 0..255 to the file's depth, rounding down; 255 lands exactly on maxval. The value 82
  // becomes 82 * 15 / 255 = 4 in a 4-bit file and 21074 in a 16-bit one.
  return uint32_t(uint64_t(v) * uint64_t(maxval) / 255);
}

// Gives the stored samples of a layout: sample() at the file's depth (the
// floats of a 16-bit scale, divided by 255).
void set_samples(TiffSpec& spec) {
  // The test for 16 bits or more comes before the shift, so only smaller depths reach it: 4 bits
  // give 15, 8 bits give 255.
  const int maxval = spec.float_samples || spec.bits >= 16 ? 65535 : (1 << spec.bits) - 1;
  const bool is_float = spec.float_samples;
  // Captures by value, because the function is called long after this one has returned, and from
  // copies of the spec.
  spec.sample = [maxval, is_float](uint32_t row, uint32_t col, int s) {
    const uint32_t v = sample(row, col, s, maxval);
    return is_float ? double(float(v) / 255.0f) : double(v);
  };
  // A palette has one entry per possible sample value, stored as all reds, then all greens, then
  // all blues. With 4 bits that is 3 * 16 = 48 entries, and the green of index 2 sits at 16 + 2 =
  // 18.
  if (spec.photometric == PHOTOMETRIC_PALETTE) {
    const size_t n = size_t(1) << spec.bits;
    spec.colormap.resize(3 * n);
    for (size_t c = 0; c < 3; c++)
      for (size_t i = 0; i < n; i++)
        spec.colormap[c * n + i] = uint16_t((i * 4099 * (c + 1)) & 0xffff);
  }
}

// A file that cannot be opened gives an empty vector, the same result as an empty file.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  // An int, not a byte, so that a stored 0xff stays distinct from EOF.
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back(uint8_t(c));
  fclose(f);
  return out;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close comes first in the condition so that it runs even after a short write; it also
  // flushes, so an error that shows up only then still counts as a failure.
  return fclose(f) == 0 && ok;
}

// One strip unless the layout says otherwise, no ExtraSamples tag.
Seed L(const char* name, uint32_t w, uint32_t h) {
  Seed l;
  l.name = name;
  l.spec.width = w;
  l.spec.height = h;
  l.spec.rows_per_strip = int(h);
  l.spec.alpha_declared = false;
  l.spec.software = "make_seeds";
  l.spec.description = "seed";
  return l;
}

// Each layout starts again from L(), so no setting leaks from one seed into the next. The sizes
// are small but chosen to leave uneven strips, tiles and rows.
std::vector<Seed> layouts() {
  std::vector<Seed> v;
  Seed l = L("rgb8_strips", 7, 5);
  // Five rows at two per strip make strips of 2, 2 and 1 rows, so the last one is short.
  l.spec.rows_per_strip = 2;
  v.push_back(l);
  l = L("rgb8_lzw_predictor", 9, 6);
  l.spec.compression = COMPRESSION_LZW;
  l.spec.predictor = 2;
  v.push_back(l);
  l = L("rgb8_tiled", 20, 18);
  // 20 x 18 pixels need 2 x 2 tiles of 16, and those at the right and bottom edges are only partly
  // covered by the image.
  l.spec.tile = 16;
  // Deflate is an optional part of libtiff; falling back to LZW keeps a compressed tiled seed in
  // builds without it.
  l.spec.compression = TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) ? COMPRESSION_ADOBE_DEFLATE
                                                                        : COMPRESSION_LZW;
  v.push_back(l);
  l = L("rgb8_planar_packbits", 6, 4);
  l.spec.planar = true;
  l.spec.compression = COMPRESSION_PACKBITS;
  // Four rows at three per strip leave a one-row strip at the end of each colour plane.
  l.spec.rows_per_strip = 3;
  v.push_back(l);
  l = L("rgb16", 5, 3);
  l.spec.bits = 16;
  v.push_back(l);
  l = L("rgba_associated", 5, 4);
  l.spec.samples = 4;
  l.spec.alpha_declared = l.spec.alpha_associated = true;
  v.push_back(l);
  l = L("rgba16_unassociated_planar", 4, 3);
  l.spec.samples = 4;
  l.spec.bits = 16;
  l.spec.alpha_declared = true;
  l.spec.planar = true;
  v.push_back(l);
  l = L("rgb8_four_samples_no_extrasamples", 5, 3);
  // alpha_declared stays false from L(), so nothing in the file says what the fourth sample means.
  l.spec.samples = 4;
  v.push_back(l);
  l = L("rgb8_bigendian_orient3", 7, 5);
  l.spec.big_endian = true;
  l.spec.orientation = 3;
  v.push_back(l);
  l = L("rgb16_bigendian_lzw", 6, 5);
  l.spec.big_endian = true;
  l.spec.bits = 16;
  l.spec.compression = COMPRESSION_LZW;
  v.push_back(l);
  l = L("rgb8_orient6_two_images", 5, 3);
  l.spec.orientation = 6;
  l.two_images = true;
  v.push_back(l);
  l = L("rgb8_1x1_no_orientation", 1, 1);
  l.spec.orientation = 0;
  v.push_back(l);
  l = L("rgb8_tiled_planar", 17, 3);
  // A width of 17 puts a single image column in the second tile, and three rows fill only the top
  // of each.
  l.spec.tile = 16;
  l.spec.planar = true;
  l.spec.compression = COMPRESSION_LZW;
  v.push_back(l);
  // Layouts the loader must refuse or only half convert.
  l = L("refuse_palette4", 5, 3);
  l.spec.bits = 4;
  l.spec.samples = 1;
  l.spec.photometric = PHOTOMETRIC_PALETTE;
  v.push_back(l);
  l = L("refuse_grey8", 5, 3);
  l.spec.samples = 1;
  l.spec.photometric = PHOTOMETRIC_MINISBLACK;
  v.push_back(l);
  l = L("refuse_rgb_float", 3, 2);
  l.spec.float_samples = true;
  v.push_back(l);
  l = L("odd_rgb4", 5, 3);
  // A row takes 5 * 3 * 4 = 60 bits, so it ends in the middle of a byte and is padded to 8 bytes.
  l.spec.bits = 4;
  v.push_back(l);
  l = L("odd_rgb2_planar", 6, 3);
  l.spec.bits = 2;
  l.spec.planar = true;
  v.push_back(l);
  // Runs last because the sample function and colour map depend on the final depth, sample type
  // and photometric of each spec.
  for (Seed& s : v) set_samples(s.spec);
  return v;
}

struct ModelSeed {
  const char* name;
  uint8_t flags;     // fuzz_models' flag byte
  const char* text;  // the model files, separated by '|'
};

// main() writes the flag byte and then the text as it stands, '|' included; nothing is split here.
// The text is measured with strlen, so it must not contain a NUL.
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

// Small PNGs of every colour type, depth, interlacing and an eXIf chunk,
// and JPEGs baseline, progressive, grey and oriented, of sample()'s values.
int write_decoder_seeds(const std::string& dir) {
  int failed = 0;
  // colour is the PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA. channels
  // must agree with it, since it sets how many samples are pushed per pixel.
  struct PngSeed {
    const char* name;
    int colour, bits, channels;
    bool interlaced;
    int orientation;
  };
  const PngSeed pngs[] = {
      {"rgb8_5x3", 2, 8, 3, false, 0},      {"rgba8_interlaced", 6, 8, 4, true, 0},
      {"grey1_7x3", 0, 1, 1, false, 0},     {"grey_alpha16", 4, 16, 2, false, 0},
      {"palette4_trns", 3, 4, 1, false, 0}, {"rgb16_exif6", 2, 16, 3, false, 6}};
  for (const PngSeed& p : pngs) {
    PngSpec s;
    // Seven 1-bit pixels leave one padding bit at the end of each row's byte.
    s.width = p.bits == 1 ? 7 : 5;
    s.height = 3;
    s.colour_type = p.colour;
    s.bits = p.bits;
    s.interlaced = p.interlaced;
    s.exif_orientation = p.orientation;
    const int maxval = (1 << p.bits) - 1;
    for (uint32_t r = 0; r < s.height; r++)
      for (uint32_t c = 0; c < s.width; c++)
        for (int k = 0; k < p.channels; k++)
          s.samples.push_back(uint16_t(sample(r, c, k, p.colour == 3 ? 15 : maxval)));
    if (p.colour == 3) {
      // Sixteen RGB entries, one for each 4-bit index; the largest value, 47 * 5 = 235, still fits
      // a byte. Index 4 is the colour 60, 65, 70.
      for (int k = 0; k < 16 * 3; k++) s.palette.push_back(uint8_t(k * 5));
      // Covers only indices 0 to 2; PNG treats palette entries beyond the tRNS chunk as opaque.
      s.trns = {0, 128, 255};
    }
    if (!WritePng(dir + "/fuzz_png/" + p.name + ".png", s)) failed = 1;
  }
  struct JpegSeed {
    const char* name;
    int components;
    bool progressive;
    int orientation;
  };
  const JpegSeed jpegs[] = {{"ycbcr_9x7", 3, false, 0},
                            {"grey_9x7", 1, false, 0},
                            {"progressive_9x7", 3, true, 0},
                            {"exif6_9x7", 3, false, 6}};
  for (const JpegSeed& j : jpegs) {
    JpegSpec s;
    // Nine columns run one past an 8 x 8 block and seven rows stop one short, so the decoder must
    // crop in both directions.
    s.width = 9;
    s.height = 7;
    s.components = j.components;
    s.progressive = j.progressive;
    s.exif_orientation = j.orientation;
    for (uint32_t r = 0; r < s.height; r++)
      for (uint32_t c = 0; c < s.width; c++)
        for (int k = 0; k < j.components; k++) s.samples.push_back(uint8_t(sample(r, c, k, 255)));
    if (!WriteJpeg(dir + "/fuzz_jpeg/" + j.name + ".jpg", s)) failed = 1;
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds <corpus dir>\n");
    return 2;
  }
  // Silences warnings only; libtiff still prints its errors, which explain a refused layout.
  TIFFSetWarningHandler(nullptr);
  const std::string dir = argv[1];
  // Lies beside the corpus directories, not inside one, so it is never taken for a seed.
  const std::string tmp = dir + "/.make_seeds.tmp";
  // fuzz_run's header bytes: output type, border colour, export, model count
  // and markers, varied across the images, with different pixel picks.
  const uint8_t headers[][2] = {{0x00, 0},  {0x15, 3},  {0x2a, 7},  {0x73, 11}, {0x1c, 200},
                                {0x68, 42}, {0x32, 99}, {0x4b, 17}, {0x01, 5}};
  int index = 0, failed = 0;
  for (const Seed& l : layouts()) {
    // A codec this libtiff lacks is not a failure. The skipped layout uses up no header pair, so
    // the later ones move up by one.
    if (!TIFFIsCODECConfigured(uint16_t(l.spec.compression))) continue;
    std::vector<TiffSpec> pages(l.two_images ? 2 : 1, l.spec);
    // The bool adds 1 or 0: a 5-column seed with two images gets a second one of 6 columns, while
    // a single page keeps its width.
    pages.back().width += l.two_images;
    if (!WriteTiff(tmp, pages)) {
      fprintf(stderr, "make_seeds: %s: libtiff refused the layout\n", l.name);
      failed = 1;
      continue;
    }
    std::vector<uint8_t> tiff = read_bytes(tmp);
    unlink(tmp.c_str());
    if (!write_bytes(dir + "/fuzz_load/" + l.name + ".tif", tiff)) failed = 1;
    // The pairs are reused in turn: with nine of them, the tenth image written gets the first pair
    // again.
    const uint8_t* h = headers[index++ % (sizeof headers / sizeof headers[0])];
    std::vector<uint8_t> run(h, h + 2);
    run.insert(run.end(), tiff.begin(), tiff.end());
    if (!write_bytes(dir + "/fuzz_run/" + l.name + ".bin", run)) failed = 1;
  }
  for (const ModelSeed& m : kModelSeeds) {
    // Parentheses matter: this is one element holding the flags, which the target reads before the
    // text.
    std::vector<uint8_t> bytes(1, m.flags);
    bytes.insert(bytes.end(), m.text, m.text + strlen(m.text));
    if (!write_bytes(dir + "/fuzz_models/" + m.name + ".txt", bytes)) failed = 1;
  }
  if (write_decoder_seeds(dir) != 0) failed = 1;
  // A failed seed does not stop the others; the exit status is 1 if one failed, and 2 is kept for
  // wrong usage.
  return failed;
}
