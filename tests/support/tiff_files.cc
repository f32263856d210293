// tests/support/tiff_files.cc: writes fixture TIFFs through libtiff in the
// layouts real files come in (or byte by byte, directory first), and reads
// back what a file holds.
#include "tests/support/tiff_files.h"

#include <stdio.h>
#include <string.h>

namespace {

// Resolves the 0 default. Every photometric other than RGB counts as one sample here, so a layout
// with more must set samples itself.
int samples_of(const TiffSpec& s) {
  if (s.samples != 0) return s.samples;
  return s.photometric == PHOTOMETRIC_RGB ? 3 : 1;
}

// float_samples overrides bits, so the tag and the packing agree on 32.
int bits_of(const TiffSpec& s) { return s.float_samples ? 32 : s.bits; }

// The callback wins and its value is stored unscaled. Otherwise sample k is byte k of the pixel's
// word, so this route serves k from 0 to 3 and needs a word for each pixel. At 4 bits a byte of
// 128 gives (128 * 15 * 2 + 255) / 510 = 8.
double stored_sample(const TiffSpec& s, uint32_t row, uint32_t col, int k) {
  if (s.sample) return s.sample(row, col, k);
  const uint32_t byte = s.pixels[size_t(row) * s.width + col] >> (8 * k) & 0xff;
  if (s.float_samples) return byte / 255.0;
  if (s.bits == 16) return byte * 257;
  // byte * top / 255 to the nearest integer; 255 is odd, so there are no ties.
  if (s.bits < 8) return (byte * ((1u << s.bits) - 1) * 2 + 255) / 510;
  return byte;
}

// Packs the samples of `cols` pixels of one row from column col0 (those
// of one plane when planar) at the file's depth. Samples below 8 bits fill
// each byte from its most significant bit, and every row starts on a byte.
// Pixels past the image's edge, in the last tiles, are zero.
void pack_row(const TiffSpec& s, uint32_t row, uint32_t col0, uint32_t cols, int plane,
              uint8_t* out) {
  const int bits = bits_of(s);
  const int per_pixel = s.planar ? 1 : samples_of(s);
  // Clearing first matters twice: skipped pixels stay zero, and the branch for 8 bits or fewer
  // only ORs bits in.
  memset(out, 0, (size_t(cols) * per_pixel * bits + 7) / 8);
  size_t bit = 0;
  for (uint32_t c = 0; c < cols; c++) {
    // bit advances in the loop header, so the continue below still steps over a skipped sample's
    // place.
    for (int k = 0; k < per_pixel; k++, bit += size_t(bits)) {
      if (row >= s.height || col0 + c >= s.width) continue;
      const double v = stored_sample(s, row, col0 + c, s.planar ? plane : k);
      // The byte where the sample starts; shallow samples share it. At 2 bits the third sample has
      // bit = 4 and is shifted left by 8 - 2 - 4 = 2.
      uint8_t* at = out + bit / 8;
      if (s.float_samples) {
        const float f = float(v);
        memcpy(at, &f, 4);
      } else if (bits == 16) {
        // Going through int64_t keeps negative samples defined: -1 becomes 65535, its two's
        // complement form, where a direct conversion from double to unsigned would be undefined.
        const uint16_t w = uint16_t(int64_t(v));
        memcpy(at, &w, 2);
      } else if (bits == 32) {
        const uint32_t w = uint32_t(int64_t(v));
        memcpy(at, &w, 4);
      } else {
        *at |= uint8_t(unsigned(uint8_t(int64_t(v))) << (8 - bits - int(bit % 8)));
      }
    }
  }
}

// Writes one directory: tags first, since libtiff fixes the layout once data is written, then the
// tiles or rows, then the directory itself.
bool write_page(TIFF* tif, const TiffSpec& s) {
  const int spp = samples_of(s), bits = bits_of(s);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // The codec's own tags (predictor, quality) exist only once it is set.
  if (!TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression)) return false;
  if (s.predictor != 0) TIFFSetField(tif, TIFFTAG_PREDICTOR, s.predictor);
  if (s.compression == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
  if (s.compression == COMPRESSION_LERC) TIFFSetField(tif, TIFFTAG_LERC_MAXZERROR, s.lerc_max_error);
  if (s.float_samples) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  if (s.signed_samples) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
  if (s.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, s.orientation);
  if (spp == 4 && s.alpha_declared) {
    const uint16_t extra = s.alpha_associated ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
    // libtiff copies the array, so extra may go out of scope before the directory is written.
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (!s.software.empty()) TIFFSetField(tif, TIFFTAG_SOFTWARE, s.software.c_str());
  if (!s.description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, s.description.c_str());
  if (s.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> map = s.colormap;
    // Each table has one entry per level and the three lie end to end: at 4 bits n is 16, with
    // green from 16 and blue from 32. libtiff takes the length from BitsPerSample, which is
    // therefore set earlier.
    const size_t n = size_t(1) << bits;
    map.resize(3 * n);
    TIFFSetField(tif, TIFFTAG_COLORMAP, &map[0], &map[n], &map[2 * n]);
  }

  // Separate planes are written one after the other with one sample per pixel; otherwise a single
  // pass carries all samples interleaved.
  const int planes = s.planar ? spp : 1;
  const int per_pixel = s.planar ? 1 : spp;
  bool ok = true;
  if (s.tile != 0) {
    const uint32_t side = uint32_t(s.tile);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
    const size_t row_bytes = (size_t(side) * per_pixel * bits + 7) / 8;
    std::vector<uint8_t> tile(row_bytes * side);
    for (int plane = 0; plane < planes; plane++) {
      // Tiles at the right and bottom may overhang the image: a width of 20 with side 16 gives
      // tiles at x = 0 and 16, the second with 4 real columns. The buffer is packed anew for each
      // tile, as libtiff may alter it in place while encoding.
      for (uint32_t y = 0; y < s.height; y += side) {
        for (uint32_t x = 0; x < s.width; x += side) {
          for (uint32_t r = 0; r < side; r++)
            pack_row(s, y + r, x, side, plane, &tile[r * row_bytes]);
          ok = ok && TIFFWriteTile(tif, tile.data(), x, y, 0, uint16_t(plane)) >= 0;
        }
      }
    }
  } else {
    // A scheme libtiff lacks encodes nothing, so each row goes in as it is.
    const bool raw = !TIFFIsCODECConfigured(uint16_t(s.compression));
    if (raw || s.rows_per_strip != 0)
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(raw ? 1 : s.rows_per_strip));
    std::vector<uint8_t> line((size_t(s.width) * per_pixel * bits + 7) / 8);
    for (int plane = 0; plane < planes; plane++) {
      // Rows go in ascending order within a plane, which compressed scanline writing relies on.
      for (uint32_t r = 0; r < s.height && ok; r++) {
        pack_row(s, r, 0, s.width, plane, line.data());
        // With one row per strip, strips are numbered plane by plane: row 3 of plane 1 in an image
        // 10 high is strip 13.
        ok = raw ? TIFFWriteRawStrip(tif, uint32_t(plane) * s.height + r, line.data(),
                                     tmsize_t(line.size())) >= 0
                 : TIFFWriteScanline(tif, line.data(), r, uint16_t(plane)) >= 0;
      }
    }
  }
  // This also flushes buffered data and starts a fresh directory for the next page.
  return ok && TIFFWriteDirectory(tif);
}

// Low byte first whatever the host's order, to match the "II" header.
void put16(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  f[at] = v & 0xff;
  f[at + 1] = v >> 8 & 0xff;
}

void put32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) f[at + k] = (v >> (8 * k)) & 0xff;
}

// libtiff keeps the directory at the end of its own files, where a cut
// loses it, and will not write a zero or oversized image.
bool write_directory_first(const std::string& path, const TiffSpec& s) {
  const uint32_t w = s.width, h = s.height;
  // Computed in 64 bits, because a declared size may exceed 32: 70000 x 70000 pixels need 14.7
  // billion bytes, and strip_bytes is then capped at 0xffffffff.
  const uint64_t data = uint64_t(w) * h * 3;
  // A zero width with no pixels also counts as stored, giving h strips of no bytes; a zero height
  // never does.
  const bool stored = h > 0 && s.pixels.size() == uint64_t(w) * h;
  const uint32_t strips = stored ? h : 1;
  const uint32_t rows_per_strip = stored ? 1 : (h > 0 ? h : 1);
  const uint32_t strip_bytes = stored ? w * 3 : uint32_t(data > 0xffffffffu ? 0xffffffffu : data);
  const uint16_t entries = s.orientation != 0 ? 11 : 10;
  // Positions follow from the entry count. With 11 entries and 2 strips, bps is 8 + 2 + 132 + 4 =
  // 146, offsets 152, counts 160 and pixels 168.
  const size_t ifd = 8, bps = ifd + 2 + entries * 12 + 4;
  const size_t offsets = bps + 6, counts = offsets + 4 * strips, pixels = counts + 4 * strips;
  std::vector<uint8_t> f(pixels + (stored ? data : 0), 0);
  f[0] = f[1] = 'I';
  put16(f, 2, 42);
  put32(f, 4, ifd);
  put16(f, ifd, entries);
  size_t e = ifd + 2;
  // Appends one entry and moves e on. Calls must come in ascending tag order, as TIFF requires,
  // and number exactly entries, or the next-directory field would miss its place just before bps.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(f, e, tag);
    put16(f, e + 2, type);
    put32(f, e + 4, count);
    // A single SHORT sits in the first two bytes of the value field.
    if (type == 3 && count == 1)
      put16(f, e + 8, value);
    else
      put32(f, e + 8, value);
    e += 12;
  };
  entry(256, 4, 1, w);
  entry(257, 4, 1, h);
  entry(258, 3, 3, uint32_t(bps));
  entry(259, 3, 1, COMPRESSION_NONE);
  entry(262, 3, 1, PHOTOMETRIC_RGB);
  // A single LONG fits in the entry, so one strip puts its own position there; several strips need
  // the position of the table.
  entry(273, 4, strips, strips == 1 ? uint32_t(pixels) : uint32_t(offsets));
  if (s.orientation != 0) entry(274, 3, 1, uint32_t(s.orientation));
  entry(277, 3, 1, 3);
  entry(278, 4, 1, rows_per_strip);
  entry(279, 4, strips, strips == 1 ? strip_bytes : uint32_t(counts));
  entry(284, 3, 1, PLANARCONFIG_CONTIG);
  put32(f, e, 0);  // no next directory
  for (int k = 0; k < 3; k++) put16(f, bps + 2 * k, 8);
  if (strips > 1) {
    for (uint32_t r = 0; r < strips; r++) {
      put32(f, offsets + 4 * r, uint32_t(pixels + size_t(r) * w * 3));
      put32(f, counts + 4 * r, w * 3);
    }
  }
  // Unless stored, f ends at pixels and has no room for samples.
  for (size_t p = 0; stored && p < s.pixels.size(); p++)
    for (int k = 0; k < 3; k++) f[pixels + 3 * p + k] = s.pixels[p] >> (8 * k) & 0xff;
  FILE* out = fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool ok = fwrite(f.data(), 1, f.size(), out) == f.size();
  // fclose comes first in the test so that the file is closed even after a short write; it also
  // reports a failed flush.
  return fclose(out) == 0 && ok;
}

}  // namespace

bool WriteTiff(const std::string& path, const std::vector<TiffSpec>& pages) {
  if (pages.empty()) return false;
  if (pages[0].directory_first) return pages.size() == 1 && write_directory_first(path, pages[0]);
  TIFF* tif = TIFFOpen(path.c_str(), pages[0].big_endian ? "wb" : "wl");
  if (tif == nullptr) return false;
  bool ok = true;
  // After a failure the remaining pages are skipped, but the file is still closed and stays on
  // disk.
  for (const TiffSpec& page : pages) ok = ok && write_page(tif, page);
  TIFFClose(tif);
  return ok;
}

bool WriteTiff(const std::string& path, const TiffSpec& spec) {
  return WriteTiff(path, std::vector<TiffSpec>{spec});
}

// Resets out before opening, so a file that cannot be opened leaves the defaults. If a row fails,
// the tags and the rows before it remain.
bool ReadTiff(const std::string& path, TiffImage& out) {
  out = TiffImage();
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return false;
  uint32_t w = 0, h = 0;
  uint16_t spp = 0, bits = 0, orientation = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  out.width = int(w);
  out.height = int(h);
  out.samples = spp;
  out.bits = bits;
  // An absent tag makes TIFFGetField return 0 and leaves orientation at 0, so absent and present
  // stay distinct.
  out.has_orientation = TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) != 0;
  out.orientation = orientation;
  const struct {
    uint32_t tag;
    bool* has;
    std::string* text;
  } texts[] = {{TIFFTAG_ARTIST, &out.has_artist, &out.artist},
               {TIFFTAG_IMAGEDESCRIPTION, &out.has_description, &out.description},
               {TIFFTAG_SOFTWARE, &out.has_software, &out.software}};
  for (const auto& t : texts) {
    char* text = nullptr;
    *t.has = TIFFGetField(tif, t.tag, &text) != 0;
    // The text belongs to tif, so it is copied before TIFFClose.
    if (*t.has) *t.text = text;
  }
  tmsize_t line = TIFFScanlineSize(tif);
  out.bytes.resize(size_t(line) * h);
  bool ok = true;
  // Only plane 0 is read, so a file with separate planes yields its first sample alone. Tiled
  // files fail here, as libtiff reads no scanlines from them.
  for (uint32_t r = 0; r < h && ok; r++)
    ok = TIFFReadScanline(tif, out.bytes.data() + size_t(r) * line, r, 0) >= 0;
  TIFFClose(tif);
  return ok;
}
