// imagefmt/imagefmt.cc: what the first bytes of a file say it is, the
// Orientation of an EXIF block, and the one entry to the PNG and JPEG
// decoders. Holds no state between calls.
#include "imagefmt/imagefmt.h"

#include <string.h>

#include <new>

namespace {

// The length is passed explicitly because several signatures contain NUL bytes, where strlen would
// stop early. The size test comes first, so memcmp never reads past n: "WEBP" at 8 needs n of at
// least 12.
bool starts(const unsigned char* head, size_t n, const char* magic, size_t len, size_t at = 0) {
  return n >= at + len && memcmp(head + at, magic, len) == 0;
}

// Brands of the ISO media file boxes that hold still images.
bool heif_brand(const unsigned char* head, size_t n) {
  // Compared with bytes 8 to 11, the major brand, which follows the box's size and "ftyp". The
  // compatible brands listed further on are not looked at.
  static const char* const kBrands[] = {"heic", "heix", "hevc", "heim", "heis",
                                        "mif1", "msf1", "avif", "avis"};
  if (!starts(head, n, "ftyp", 4, 4)) return false;
  for (const char* b : kBrands)
    if (starts(head, n, b, 4, 8)) return true;
  return false;
}

}  // namespace

imageFormat sniff_format(const unsigned char* head, size_t n) {
  // Classic TIFF (42, '*') and BigTIFF (43, '+'), each in both byte orders.
  if (starts(head, n, "II*\0", 4) || starts(head, n, "MM\0*", 4) || starts(head, n, "II+\0", 4) ||
      starts(head, n, "MM\0+", 4))
    return imageFormat::tiff;
  if (starts(head, n, "\x89PNG\r\n\x1a\n", 8)) return imageFormat::png;
  if (starts(head, n, "\xff\xd8\xff", 3)) return imageFormat::jpeg;
  if (starts(head, n, "GIF87a", 6) || starts(head, n, "GIF89a", 6)) return imageFormat::gif;
  // RIFF also wraps audio and video, so the type after the four size bytes decides.
  if (starts(head, n, "RIFF", 4) && starts(head, n, "WEBP", 4, 8)) return imageFormat::webp;
  // Two letters alone would match plenty of text, so the 14 bytes of a BMP file header must be
  // there as well.
  if (starts(head, n, "BM", 2) && n >= 14) return imageFormat::bmp;
  // Either the signature box of a JP2 file or the opening markers of a bare codestream.
  if (starts(head, n, "\0\0\0\x0cjP  \r\n\x87\n", 12) || starts(head, n, "\xff\x4f\xff\x51", 4))
    return imageFormat::jpeg2000;
  if (heif_brand(head, n)) return imageFormat::heif;
  // The white space after the digit keeps out text that merely begins like "P1".
  if (n >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
      (head[2] == ' ' || head[2] == '\t' || head[2] == '\n' || head[2] == '\r'))
    return imageFormat::pnm;
  if (starts(head, n, "%PDF-", 5)) return imageFormat::pdf;
  return imageFormat::unknown;
}

const char* format_words(imageFormat format) {
  switch (format) {
    case imageFormat::tiff:
      return "a TIFF image";
    case imageFormat::png:
      return "a PNG image";
    case imageFormat::jpeg:
      return "a JPEG image";
    case imageFormat::gif:
      return "a GIF image";
    case imageFormat::webp:
      return "a WebP image";
    case imageFormat::bmp:
      return "a BMP image";
    case imageFormat::jpeg2000:
      return "a JPEG 2000 image";
    case imageFormat::heif:
      return "a HEIF or AVIF image";
    case imageFormat::pnm:
      return "a Netpbm (PNM) image";
    case imageFormat::pdf:
      return "a PDF document";
    // Leaves the switch for the empty string below. With no default label, a compiler can warn
    // when a new format has no words.
    case imageFormat::unknown:
      break;
  }
  return "";
}

int32_t exif_orientation(const unsigned char* exif, size_t n) {
  if (exif == nullptr) return 0;
  if (starts(exif, n, "Exif\0\0", 6)) {
    // Offsets in the block count from the TIFF header, so the prefix must go before one is used.
    exif += 6;
    n -= 6;
  }
  bool big;
  if (starts(exif, n, "II*\0", 4))
    big = false;
  else if (starts(exif, n, "MM\0*", 4))
    big = true;
  else
    return 0;
  // Neither reader checks bounds; each use below must first have proved that its bytes lie within
  // n.
  auto u16 = [&](size_t at) -> uint32_t {
    return big ? uint32_t(exif[at]) << 8 | exif[at + 1] : uint32_t(exif[at + 1]) << 8 | exif[at];
  };
  auto u32 = [&](size_t at) -> uint32_t {
    return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at);
  };
  if (n < 8) return 0;
  // Held in 64 bits so that adding to an offset near 2^32 cannot wrap and pass the bounds tests.
  const uint64_t dir = u32(4);
  if (dir + 2 > n) return 0;
  const uint32_t count = u16(size_t(dir));
  for (uint32_t k = 0; k < count; k++) {
    // Entries are 12 bytes after a 2-byte count: with the directory at 8, they start at 10, 22,
    // 34. Each holds a tag at 0, type at 2, count at 4 and value at 8.
    const uint64_t entry = dir + 2 + uint64_t(k) * 12;
    // The count comes from the file and may promise more entries than there are bytes.
    if (entry + 12 > n) return 0;
    const size_t at = size_t(entry);
    if (u16(at) != 0x0112) continue;
    // A SHORT, one of them, held in the entry itself.
    if (u16(at + 2) != 3 || u32(at + 4) != 1) return 0;
    // A SHORT occupies the first two bytes of the 4-byte value field in both byte orders, so
    // reading all four would be wrong for big-endian blocks.
    const uint32_t v = u16(at + 8);
    return v >= 1 && v <= 8 ? int32_t(v) : 0;
  }
  return 0;
}

// An open decoder has exactly one of these set, and the calls below choose the format by testing
// png.
struct imageDecoder {
  pngDecoder* png;
  jpegDecoder* jpeg;
};

imageDecoder* decoder_open(imageFormat format, FILE* f, uint64_t file_bytes, imageHeader* header,
                           char* why) {
  imageDecoder* d = new (std::nothrow) imageDecoder{nullptr, nullptr};
  if (d == nullptr) {
    snprintf(why, kWhySize, "out of memory for the decoder");
    fclose(f);
    return nullptr;
  }
  if (format == imageFormat::png)
    d->png = pngfile_open(f, file_bytes, header, why);
  else if (format == imageFormat::jpeg)
    d->jpeg = jpegfile_open(f, file_bytes, header, why);
  else {
    snprintf(why, kWhySize, "no decoder for %s", format_words(format));
    fclose(f);
  }
  // A half that fails has already closed f, as the branch above does, so only the wrapper is left
  // to free; closing f again here would be a double close.
  if (d->png == nullptr && d->jpeg == nullptr) {
    delete d;
    return nullptr;
  }
  return d;
}

int decoder_read(imageDecoder* d, uint32_t* first, ptrdiff_t step, char* why) {
  return d->png != nullptr ? pngfile_read(d->png, first, step, why)
                           : jpegfile_read(d->jpeg, first, step, why);
}

void decoder_depth(imageDecoder* d, const uint8_t* map) {
  // Ignored for JPEG, whose samples are decoded as 8 bits here.
  if (d->png != nullptr) pngfile_depth(d->png, map);
}

int decoder_range(const imageDecoder* d, uint16_t* lo, uint16_t* hi) {
  // For a JPEG, lo and hi are left untouched, so the caller must look at the result first.
  return d->png != nullptr ? pngfile_range(d->png, lo, hi) : 0;
}

void decoder_close(imageDecoder* d) {
  if (d == nullptr) return;
  // One of the two pointers is null here, so both close functions have to accept null.
  pngfile_close(d->png);
  jpegfile_close(d->jpeg);
  delete d;
}
