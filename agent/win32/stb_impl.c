/* The stb image implementations, once for all Windows programs. PNG output is compressed by zlib. */
#include <stdlib.h>
#include <zlib.h>

static unsigned char* sandock_zlib_compress(unsigned char* data, int len, int* out_len, int quality) {
    uLongf size = compressBound((uLong)len);
    unsigned char* out = (unsigned char*)malloc(size);
    (void)quality;
    if (!out) return NULL;
    if (compress2(out, &size, data, (uLong)len, Z_BEST_COMPRESSION) != Z_OK) {
        free(out);
        return NULL;
    }
    *out_len = (int)size;
    return out;
}

#define STBIW_ZLIB_COMPRESS sandock_zlib_compress
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"

#define STBI_ONLY_PNG
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"
