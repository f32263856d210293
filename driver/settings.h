// driver/settings.h: the command line's settings, its own storage. lire_options
// writes them once; main hands them to the run.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t kNameBufferSize = 256;  // a name of at most 255 characters and its terminator

extern int32_t Sortie;          // output type of the segmentation image, 0..3
extern int32_t BorderColor;     // 0 black borders, anything else white (types 0 and 2)
extern int32_t PartialRegions;  // exactly 1: export the largest regions or model groups
extern int32_t ShowModels;      // exactly 1: mark the model seeds on the output
extern int32_t NModels;         // number of model files; 0 or less means none
extern char inputfile[kNameBufferSize];
extern char outputfile[kNameBufferSize];

// The options beyond the classic ones, each off unless given: the
// coarseness (-k), the minimum region size (-z), the threads (-j), the label map (-L), the region
// table (-R), the region adjacency (-A) and the marker image (-m). An empty name means not asked.
extern double Coarseness;
extern int32_t MinRegionSize;  // -z, pixels; -1 (not given): the classic threshold
extern int32_t Threads;        // -j, 1..64; 1 (not given): the classic single-threaded run
extern char labelfile[kNameBufferSize];
extern char regionfile[kNameBufferSize];
extern char adjacencyfile[kNameBufferSize];
extern char markerfile[kNameBufferSize];
// How the input is read, each 0 (the classic reading) unless given: the
// depth of 16-bit samples (-d: -1 range, 9..16 bits), any colour space
// (-c 1), the page (-p, from 1) and strict reading (-E 1).
extern int32_t Depth;
extern int32_t ColourSpaces;
extern int32_t Page;
extern int32_t Strict;
// The output image's and the exports' compression (-C): 0 none, 1
// Deflate, 2 ZSTD.
extern int32_t Compression;

// Parses the command line into the settings. Returns 1 when the run may go
// on, 0 when the help text or the usage error has been printed (or a name
// was too long for its buffer, reported on stderr), kOptionsAnswered when
// --help or --version has printed what was asked and the run ends with
// status 0.
constexpr int kOptionsAnswered = 2;
int lire_options(int argc, char** argv);
