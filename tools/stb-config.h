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

#endif
