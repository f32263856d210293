// rgbtiff/rgbtiff.cc: TIFF reading (size, then RGBA raster) and writing
// through libtiff. Owns ori. Every file is opened and closed within one call;
// written images go through a temporary file renamed over the target.
#include "rgbtiff/rgbtiff.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <string>

int32_t ori = 0;

namespace {

char* copy_text(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

// libtiff's RGBA reading refuses some RGB layouts outright (floating-point
// samples, odd bit depths); such files would read as an all-zero raster.
int rgba_convertible(TIFF* tif, const char* name) {
  char emsg[1024] = "";
  if (TIFFRGBAImageOK(tif, emsg)) return 1;
  fprintf(stderr, "velk: %s: the image cannot be converted to RGBA: %s\n", name, emsg);
  return 0;
}

// Whether the current directory really holds an ExtraSamples entry: the
// library fills one in for an RGB image with more than three samples, so
// only the file itself tells. An unreadable directory counts as declared,
// leaving the library's reading as it is.
int declares_extrasamples(TIFF* tif) {
  const int fd = TIFFFileno(tif);
  const uint64_t dir = TIFFCurrentDirOffset(tif);
  const bool big = TIFFIsBigTIFF(tif) != 0;
  const bool swap = TIFFIsByteSwapped(tif) != 0;
  uint64_t count = 0;
  if (big) {
    if (pread(fd, &count, 8, off_t(dir)) != 8) return 1;
    if (swap) TIFFSwabLong8(&count);
  } else {
    uint16_t c16 = 0;
    if (pread(fd, &c16, 2, off_t(dir)) != 2) return 1;
    if (swap) TIFFSwabShort(&c16);
    count = c16;
  }
  const uint64_t entry = big ? 20 : 12;
  const uint64_t first = dir + (big ? 8 : 2);
  for (uint64_t k = 0; k < count && k < 65536; k++) {
    uint16_t tag = 0;
    if (pread(fd, &tag, 2, off_t(first + k * entry)) != 2) return 1;
    if (swap) TIFFSwabShort(&tag);
    if (tag == TIFFTAG_EXTRASAMPLES) return 1;
  }
  return 0;
}

// The library's RGBA reading takes a fourth sample as alpha even when the
// file declares none. Such samples are not alpha: these images, the
// program's own outputs among them, read as opaque. The reader is the
// library's own, with its strip and tile routine wrapped so that every word
// it produces comes out opaque; words it cannot produce keep the caller's.
struct OpaqueReader {
  TIFFRGBAImage img;  // first, so the library's pointer is also ours
  tileContigRoutine contig;
  tileSeparateRoutine separate;
};

void make_opaque(uint32_t* cp, uint32_t w, uint32_t h, int32_t toskew) {
  for (uint32_t y = 0; y < h; y++, cp += toskew)
    for (uint32_t x = 0; x < w; x++) *cp++ |= 0xff000000u;
}

void opaque_contig(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w,
                   uint32_t h, int32_t fromskew, int32_t toskew, unsigned char* pp) {
  reinterpret_cast<OpaqueReader*>(img)->contig(img, cp, x, y, w, h, fromskew, toskew, pp);
  make_opaque(cp, w, h, toskew);
}

void opaque_separate(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w,
                     uint32_t h, int32_t fromskew, int32_t toskew, unsigned char* r,
                     unsigned char* g, unsigned char* b, unsigned char* a) {
  reinterpret_cast<OpaqueReader*>(img)->separate(img, cp, x, y, w, h, fromskew, toskew, r, g, b,
                                                 a);
  make_opaque(cp, w, h, toskew);
}

// TIFFReadRGBAImage (bottom row first, stop-on-error off), with undeclared
// extra samples read as colour rather than alpha.
void read_rgba(TIFF* tif, uint32_t w, uint32_t h, uint32_t* raster) {
  uint16_t spp = 0;
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (spp <= 3 || declares_extrasamples(tif)) {
    TIFFReadRGBAImage(tif, w, h, raster, 0);
    return;
  }
  char emsg[1024] = "";
  OpaqueReader reader;
  if (!TIFFRGBAImageOK(tif, emsg) || !TIFFRGBAImageBegin(&reader.img, tif, 0, emsg)) {
    TIFFError(TIFFFileName(tif), "%s", emsg);
    return;
  }
  reader.img.req_orientation = ORIENTATION_BOTLEFT;
  if (reader.img.alpha != 0) {
    if (reader.img.isContig) {
      reader.contig = reader.img.put.contig;
      reader.img.put.contig = opaque_contig;
    } else {
      reader.separate = reader.img.put.separate;
      reader.img.put.separate = opaque_separate;
    }
  }
  TIFFRGBAImageGet(&reader.img, raster, w, h);
  TIFFRGBAImageEnd(&reader.img);
}

mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

}  // namespace

extern "C" int readRGBtiffallparam(const char* name, char** software, char** description,
                                   uint16_t* photometric, int* width, int* height) {
  if (software != nullptr) *software = nullptr;
  if (description != nullptr) *description = nullptr;
  if (name == nullptr || name[0] == '\0') return 0;
  TIFF* tif = TIFFOpen(name, "r");
  if (tif == nullptr) {
    printf("Error opening tiff file : %s\n", name);
    return 0;
  }
  uint32_t w = 0, h = 0;
  uint16_t photo = 0, orientation = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation)) ori = orientation;
  char* desc = nullptr;
  char* soft = nullptr;
  if (description != nullptr && TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc))
    *description = copy_text(desc);
  if (software != nullptr && TIFFGetField(tif, TIFFTAG_SOFTWARE, &soft))
    *software = copy_text(soft);
  // Dimensions beyond INT32_MAX cannot be addressed by the callers' ints;
  // report them as -1 so that the size check refuses them.
  *width = w > 0x7fffffffu ? -1 : static_cast<int>(w);
  *height = h > 0x7fffffffu ? -1 : static_cast<int>(h);
  if (photometric != nullptr) *photometric = photo;
  int ok = photo == PHOTOMETRIC_RGB;
  if (ok) ok = rgba_convertible(tif, name);
  TIFFClose(tif);
  return ok;
}

extern "C" int readRGBtiffparam(const char* name, int* width, int* height) {
  return readRGBtiffallparam(name, nullptr, nullptr, nullptr, width, height);
}

namespace {

int read_raster(const char* name, uint32_t* raster, int want_w, int want_h) {
  if (name == nullptr || name[0] == '\0') return 0;
  TIFF* tif = TIFFOpen(name, "r");
  if (tif == nullptr) return 0;
  uint32_t w = 0, h = 0;
  uint16_t photo = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photo);
  if (photo != PHOTOMETRIC_RGB) {
    printf("Image in file %s not RGB\n", name);
    TIFFClose(tif);
    return 0;
  }
  if (want_w >= 0 && (w != static_cast<uint32_t>(want_w) || h != static_cast<uint32_t>(want_h))) {
    fprintf(stderr, "velk: %s: the image changed size while it was being read\n", name);
    TIFFClose(tif);
    return 0;
  }
  // Stop-on-error off: damaged parts keep the caller's words and the rest is
  // still read. The library's result is deliberately not looked at.
  read_rgba(tif, w, h, raster);
  TIFFClose(tif);
  return 1;
}

}  // namespace

extern "C" int readRGBtiff(const char* name, uint32_t* raster) {
  return read_raster(name, raster, -1, -1);
}

extern "C" int readRGBtiffsized(const char* name, uint32_t* raster, int width, int height) {
  if (width < 0 || height < 0) return 0;
  return read_raster(name, raster, width, height);
}

namespace {

struct RasterRows {
  const uint32_t* raster;
  int width;
};

int raster_row(void* ctx, int r, uint32_t* words) {
  const RasterRows* rows = static_cast<const RasterRows*>(ctx);
  memcpy(words, rows->raster + size_t(r) * rows->width, size_t(rows->width) * 4);
  return 1;
}

}  // namespace

extern "C" int saveRGBtiff(const char* name, const char* software, const char* description,
                           const uint32_t* raster, int16_t photometric, int width, int height) {
  if (name == nullptr || name[0] == '\0') return 0;
  if (raster == nullptr) {
    fprintf(stderr, "sauvegarde::savetiff no output image given!\n");
    return 0;
  }
  RasterRows rows{raster, width};
  return saveRGBtiffrows(name, software, description, raster_row, &rows, photometric, width,
                         height);
}

extern "C" int saveRGBtiffrows(const char* name, const char* software, const char* description,
                               int (*row)(void* ctx, int r, uint32_t* words), void* ctx,
                               int16_t photometric, int width, int height) {
  if (name == nullptr || name[0] == '\0') return 0;
  // A link is written through, as a plain create would: the file it names
  // is the one replaced.
  std::string target(name);
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = realpath(name, nullptr);
    if (real != nullptr) target = real;
    free(real);
  }
  // Something other than a regular file (a device such as /dev/null, a
  // pipe) is written in place: renaming over it would replace the node
  // itself. A pipe without a reader fails at once instead of blocking.
  const bool in_place = stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  std::string tmp;
  int fd;
  if (in_place) {
    fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
  } else {
    // The temporary file sits in the target's directory so that the final
    // rename is atomic and never crosses a file system; its short hidden
    // name leaves room when the target's name is near the length limit.
    tmp = target;
    size_t slash = tmp.rfind('/');
    tmp.erase(slash == std::string::npos ? 0 : slash + 1);
    tmp += ".velk-XXXXXX";
    fd = mkstemp(&tmp[0]);
    // mkstemp makes the file private; give it the mode a plain create would.
    if (fd >= 0) fchmod(fd, 0666 & ~current_umask());
  }
  if (fd < 0) {
    fprintf(stderr, "velk: %s: cannot create the image: %s\n", name, strerror(errno));
    return 0;
  }
  TIFF* tif = TIFFFdOpen(fd, name, "w");
  if (tif == nullptr) {
    close(fd);
    if (!in_place) unlink(tmp.c_str());
    return 0;
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
  // 0 means the input had no Orientation: leave the tag out rather than
  // hand the library a value it rejects with a diagnostic.
  if (ori != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(ori));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(photometric));
  TIFFSetField(tif, TIFFTAG_ARTIST, "Vandrel");
  if (description != nullptr) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
  TIFFSetField(tif, TIFFTAG_SOFTWARE, software != nullptr ? software : "");

  int ok = 1;
  const size_t row_bytes = static_cast<size_t>(width) * 4;
  uint32_t* words = static_cast<uint32_t*>(malloc(row_bytes > 0 ? row_bytes : 4));
  unsigned char* line = static_cast<unsigned char*>(malloc(row_bytes > 0 ? row_bytes : 1));
  if (words == nullptr || line == nullptr) ok = 0;
  for (int r = 0; ok && r < height; r++) {
    if (!row(ctx, r, words)) {
      ok = 0;
      break;
    }
    // Bytes R, G, B, A from the least significant, whatever the host order;
    // on a little-endian host that is the words' own memory.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    unsigned char* bytes = reinterpret_cast<unsigned char*>(words);
#else
    unsigned char* bytes = line;
    for (int c = 0; c < width; c++) {
      uint32_t w = words[c];
      line[4 * c] = w & 0xff;
      line[4 * c + 1] = (w >> 8) & 0xff;
      line[4 * c + 2] = (w >> 16) & 0xff;
      line[4 * c + 3] = w >> 24;
    }
#endif
    if (TIFFWriteScanline(tif, bytes, r, 0) < 0) ok = 0;
  }
  free(words);
  free(line);
  // TIFFClose returns nothing: flush first so a full disk is seen.
  if (ok && !TIFFFlush(tif)) ok = 0;
  TIFFClose(tif);  // closes fd too
  if (in_place) return ok;
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) {
    fprintf(stderr, "velk: %s: cannot replace the image: %s\n", name, strerror(errno));
    ok = 0;
  }
  if (!ok) unlink(tmp.c_str());
  return ok;
}
