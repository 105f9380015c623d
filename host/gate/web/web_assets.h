// The web page's files, put into the binary at build time
// (cmake/embed_assets.cmake): the page, its script and style, and the
// chart library from the system's JavaScript packages.
#ifndef FBGATE_WEB_ASSETS_H
#define FBGATE_WEB_ASSETS_H

#include <cstddef>

namespace fbgate {

struct WebAsset {
    const char *path; // "/index.html"
    const char *type; // its Content-Type
    const unsigned char *data;
    size_t size;
};

extern const WebAsset kWebAssets[];
extern const size_t kWebAssetCount;

} // namespace fbgate

#endif
