#ifndef TAVORIN_EXTRACTION_BASENAME_H
#define TAVORIN_EXTRACTION_BASENAME_H

// The last component of path, trailing slashes removed: "." for a null or empty
// path, "/" for "/", "" for a path of slashes only. The result lives in a static
// buffer of 4096 characters that the next call overwrites; longer paths are cut
// to their first 4095 characters. Not reentrant.
const char* pathBasename(const char* path);

#endif
