#ifndef TAVORIN_PYTHON_IMAGES_H
#define TAVORIN_PYTHON_IMAGES_H

// Images handed in from Python, as the catalogue's image supply: numpy
// arrays of uint8 (2-D grey, or 3-D with 1 to 4 channels last: grey, grey
// and alpha, RGB or BGR, RGBA or BGRA; any strides) and paths (str, bytes or
// os.PathLike: PGM, PNG or JPEG decoded as the tavorin command decodes them,
// a JPEG turned upright by its EXIF orientation).
//
// Arrays are checked and kept alive when added (the GIL held); the supply's
// fetch runs without the GIL and reads them in place when they are a
// C-contiguous grey array, else converts them (colour to grey as the decoder
// reduces a colour PNG: lumaOf), and decodes files then.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include "catalogue/types.h"
#include "errors.h"
#include "tavorin-images.h"

namespace tavorin_python {

enum class ChannelOrder { rgb, bgr };

// "rgb" or "bgr" (any case); a usage failure for anything else.
ChannelOrder channelOrder(const std::string& name);

class ImageInputs {
public:
  explicit ImageInputs(ChannelOrder order) : order_(order) {}
  ImageInputs(const ImageInputs&) = delete;
  ImageInputs& operator=(const ImageInputs&) = delete;

  // Adds an image (GIL held). An array is labelled `label` in messages
  // ("array", "array 3"; learned objects are named after it when not
  // named); a path is labelled by itself. A usage failure for anything that is not an image.
  void add(pybind11::handle image, const std::string& label);
  size_t size() const { return views_.size(); }

  // Fetches without the GIL; pixels stay valid until the next fetch. A file
  // that cannot be read is kept as its failure (see failure) and reported
  // to the catalogue as an error of kind usage.
  ImageSupply supply();

  // The failure fetch met on image i, or null.
  const PythonFailure* failure(size_t i) const;
  // Throws the first failure fetch met, if any.
  void throwFailure() const;

private:
  struct View {
    std::string label;
    std::string path;  // a file to decode, when not empty
    const unsigned char* data = nullptr;
    long long height = 0;
    long long width = 0;
    long long channels = 1;
    long long rowStride = 0;
    long long columnStride = 0;
    long long channelStride = 0;
  };
  CatalogueError fetch(size_t index, CatalogueImage& out);
  CatalogueError failed(size_t index, PythonFailure failure);

  ChannelOrder order_;
  std::vector<pybind11::object> owners_;  // the arrays read
  std::vector<View> views_;
  std::vector<std::unique_ptr<PythonFailure>> failures_;
  std::vector<unsigned char> converted_;
  tavorin_tool::GreyImage decoded_;
};

// The seconds this thread's last supply spent converting arrays (strided
// or colour) to grey, for the benchmark of this layer.
double lastConversionSeconds();

// The path an object names (str, bytes or os.PathLike), in the file system's
// encoding; false when it names none.
bool pathOf(pybind11::handle object, std::string& path);

}  // namespace tavorin_python

#endif
