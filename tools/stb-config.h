#ifndef TAVORIN_TOOLS_STB_CONFIG_H
#define TAVORIN_TOOLS_STB_CONFIG_H

// The stb options shared by every file that includes stb's headers. Only the
// formats the tools accept are built in, which keeps the surface exposed to
// untrusted files small; images are decoded from memory.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STBI_MAX_DIMENSIONS (1 << 16)

// Zeroed allocations: a corrupt JPEG's scan can use a Huffman table that the
// file never defined, which the decoder reads from its freshly allocated
// state; with plain malloc the same file then decoded or was refused by
// whatever the heap held before.
#include <cstdlib>
#define STBI_MALLOC(size) std::calloc(1, size)
#define STBI_REALLOC(pointer, size) std::realloc(pointer, size)
#define STBI_FREE(pointer) std::free(pointer)

#endif
