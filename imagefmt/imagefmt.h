// imagefmt/imagefmt.h: the inputs other than TIFF. Tells a file's format
// from its first bytes, and decodes PNG and JPEG files into rows that the
// caller owns, one RGBA word per pixel; nothing is kept between calls, so
// separate runs may decode at once.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// What a file's first bytes say it is.
enum class imageFormat { unknown, tiff, png, jpeg, gif, webp, bmp, jpeg2000, heif, pnm, pdf };

// The format the first n bytes of a file announce (16 bytes are enough).
imageFormat sniff_format(const unsigned char* head, size_t n);
// The format in words for messages ("a GIF image"); "" for unknown.
const char* format_words(imageFormat format);

// The Orientation (1..8) that an EXIF block holds in its first directory:
// the bytes of a TIFF header and directory, after the "Exif\0\0" prefix
// where there is one. 0 when there is none or its value is not 1..8.
int32_t exif_orientation(const unsigned char* exif, size_t n);

// An image's header, as the decoders read it before any pixel.
struct imageHeader {
  uint32_t width = 0, height = 0;
  int32_t orientation = 0;  // an EXIF Orientation of 1..8; 0 when the file has none
  bool alpha = false;       // the words carry the file's alpha, unassociated; else 255
  bool deep = false;        // 16-bit samples (a PNG's), made 8 bits as decoder_depth says
  // Bytes the decoder itself allocates for the whole image besides the
  // caller's rows (a progressive JPEG's coefficients), for the estimate.
  uint64_t decoder_bytes = 0;
  char layout[64] = "";  // "8-bit RGB, interlaced", for messages
};

// Room for a decoder's reason.
constexpr size_t kWhySize = 400;

// A decoder open on one file, from its header to its last row.
struct imageDecoder;

// Reads the header of a PNG or JPEG file open for reading on f, which the
// decoder takes over (closed by decoder_close, or here on failure). Refuses
// (null, the reason in why) a file that is not of that format, a header
// that cannot be read, a layout the decoder does not turn into RGBA (a CMYK
// JPEG), and a size that the file's bytes cannot hold: such a file would
// have the caller allocate for pixels that are not there. file_bytes is
// the file's size.
imageDecoder* decoder_open(imageFormat format, FILE* f, uint64_t file_bytes, imageHeader* header,
                           char* why);
// Decodes the whole image: file row r (0 the first stored) into the width
// words at first + r * step, RGBA bytes in memory order (red first), the
// file's alpha or 255. Returns 0 with the reason in why when the data is
// truncated or damaged anywhere; the rows then hold what was decoded.
int decoder_read(imageDecoder* d, uint32_t* first, ptrdiff_t step, char* why);
// Before decoder_read of a deep image: the 8-bit value of every 16-bit
// sample, alpha included (65536 entries, the caller's, kept until the read
// ends). Without it, libtiff's rounding, (v + 128) / 257.
void decoder_depth(imageDecoder* d, const uint8_t* map);
// After decoder_read of a deep image: the smallest and the largest colour
// sample (alpha aside) it decoded, and 1; 0 for other images.
int decoder_range(const imageDecoder* d, uint16_t* lo, uint16_t* hi);
// Releases the decoder and closes its file; takes null.
void decoder_close(imageDecoder* d);

// Reads a PNG marker image open on f (taken over and closed): one grey
// sample of 8 or 16 bits per pixel, no transparency, exactly width x height
// pixels, into markers, rows as stored, the values as they are. Returns 0
// with the reason in why otherwise, or when the data is damaged.
int pngfile_markers(FILE* f, int32_t* markers, uint32_t width, uint32_t height, char* why);

// The per-format halves (png.cc, jpeg.cc) behind the calls above, with the
// same contracts.
struct pngDecoder;
pngDecoder* pngfile_open(FILE* f, uint64_t file_bytes, imageHeader* header, char* why);
int pngfile_read(pngDecoder* d, uint32_t* first, ptrdiff_t step, char* why);
void pngfile_depth(pngDecoder* d, const uint8_t* map);
int pngfile_range(const pngDecoder* d, uint16_t* lo, uint16_t* hi);
void pngfile_close(pngDecoder* d);
struct jpegDecoder;
jpegDecoder* jpegfile_open(FILE* f, uint64_t file_bytes, imageHeader* header, char* why);
int jpegfile_read(jpegDecoder* d, uint32_t* first, ptrdiff_t step, char* why);
void jpegfile_close(jpegDecoder* d);
