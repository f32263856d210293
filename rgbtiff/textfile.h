// rgbtiff/textfile.h: a text file written as the images are: through a
// temporary file beside the target (links followed, the replaced file's
// mode kept) renamed over it once complete, copied into a named pipe, or in
// place into a device (rgbtiff/staged_file.h). The region table and the
// adjacency are written through it.
#pragma once

#include <stddef.h>

#include "rgbtiff/rgbtiff.h"

struct textWriter;

// Starts the file. Returns null when it cannot be created (the reason in
// report). The writer is released by exactly one of text_commit and
// text_abandon, and keeps report until then.
textWriter* text_open(const char* name, rgbtiffReport* report);
// Appends length bytes; 0 when they could not all be written (the writer
// then commits nothing).
int text_write(textWriter* w, const char* text, size_t length);
// Completes the file and releases the writer. Returns 1 when the target now
// holds every byte written, 0 when nothing was written (the target is as
// it was).
int text_commit(textWriter* w);
// Releases the writer and removes what it wrote; the target is as it was.
void text_abandon(textWriter* w);
