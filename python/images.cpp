// Images handed in from Python (see images.h).

#include "images.h"

#include <pybind11/numpy.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>

namespace py = pybind11;

namespace tavorin_python {

namespace {

// The catalogue's limit, said before a large array is converted.
const long long kMaxPixels = 1LL << 28;

// Each thread has its own total: supply() zeroes that of the thread calling it, and fetch() adds
// to that of the thread it runs on.
thread_local double conversionSeconds = 0;

// Writes the shape as Python prints a tuple: (480, 640, 3), or (5,) with the trailing comma for
// one dimension.
std::string shapeText(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

std::string typeName(py::handle object) { return py::str(py::type::handle_of(object).attr("__name__")); }

}  // namespace

ChannelOrder channelOrder(const std::string& name) {
  std::string n;
  // The cast matters for bytes above 127: tolower is undefined for a negative char.
  for (char c : name) n.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (n == "rgb") return ChannelOrder::rgb;
  if (n == "bgr") return ChannelOrder::bgr;
  failUsage("channels is 'rgb' or 'bgr', not '" + name + "'");
}

bool pathOf(py::handle object, std::string& path) {
  py::object p;
  if (PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr())) {
    p = py::reinterpret_borrow<py::object>(object);
  } else if (py::hasattr(object, "__fspath__")) {
    // os.fspath raises TypeError unless the object's method gives str or bytes, so the code below
    // has only those two to tell apart.
    p = py::module_::import("os").attr("fspath")(object);
  } else {
    return false;
  }
  if (PyBytes_Check(p.ptr())) {
    path = std::string(PyBytes_AS_STRING(p.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(p.ptr())));
  } else {
    // Uses Python's own file system encoding and error handler. A null result means that a Python
    // exception is already set, and it is passed on.
    py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(p.ptr()));
    if (!encoded) throw py::error_already_set();
    path = std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  }
  // The path is used later as a C string, which would end at the NUL: a name made of "a.png", NUL
  // and "b" would open "a.png".
  if (path.find('\0') != std::string::npos) failUsage("an image path holds a NUL character");
  return true;
}

void ImageInputs::add(py::handle image, const std::string& label) {
  View v;
  if (pathOf(image, v.path)) {
    // fetch() takes an empty path as the sign of an array, so a view made from a path must have a
    // non-empty one.
    if (v.path.empty()) failUsage("an image path is empty");
    v.label = v.path;
    views_.push_back(std::move(v));
    // An empty owner keeps owners_ and views_ in step, index for index.
    owners_.emplace_back();
    return;
  }
  if (image.is_none()) failUsage("an image is a numpy array or a path, not None");
  // A failed conversion gives an empty object rather than an exception. A list is turned into a
  // new array, which owners_ then keeps alive.
  py::array a = py::array::ensure(image);
  if (!a) failUsage("an image is a numpy array of uint8 or a path, not " + typeName(image));
  const py::dtype type = a.dtype();
  // Only uint8 has kind 'u' and one byte; bool has kind 'b' and int8 kind 'i'.
  if (type.kind() != 'u' || type.itemsize() != 1)
    failUsage(label + " is an array of " + std::string(py::str(py::handle(type))) +
              "; tavorin takes 8-bit images (dtype uint8, 0 black to 255 white): convert it, for example "
              "with (a * 255).clip(0, 255).astype(numpy.uint8) for values 0 to 1");
  if (a.ndim() != 2 && a.ndim() != 3)
    failUsage(label + " has shape " + shapeText(a) +
              "; an image is 2-D (rows, columns) or 3-D (rows, columns, channels)");
  v.label = label;
  v.height = a.shape(0);
  v.width = a.shape(1);
  v.channels = a.ndim() == 3 ? a.shape(2) : 1;
  if (v.channels < 1 || v.channels > 4)
    failUsage(label + " has shape " + shapeText(a) +
              "; its last axis holds 1 to 4 channels (grey, grey and alpha, RGB, RGBA)");
  if (v.height < 1 || v.width < 1) failUsage(label + " has no pixels (shape " + shapeText(a) + ")");
  // The sides are tested before their product, so the product is at most 2^56 and cannot overflow.
  if (v.height > kMaxPixels || v.width > kMaxPixels || v.height * v.width > kMaxPixels)
    failUsage(label + " is too large (shape " + shapeText(a) + "; at most 2^28 pixels)");
  v.data = static_cast<const unsigned char*>(a.data());
  // Strides are in bytes and may be negative, as in a[::-1]. A contiguous 480 x 640 RGB array has
  // 1920, 3 and 1.
  v.rowStride = a.strides(0);
  v.columnStride = a.strides(1);
  v.channelStride = a.ndim() == 3 ? a.strides(2) : 0;
  views_.push_back(std::move(v));
  // The view's data pointer is borrowed from this array, so this reference must last as long as
  // the view.
  owners_.push_back(std::move(a));
}

double lastConversionSeconds() { return conversionSeconds; }

ImageSupply ImageInputs::supply() {
  conversionSeconds = 0;
  // Each image gets an empty slot, and failures of an earlier supply are forgotten.
  failures_.clear();
  failures_.resize(views_.size());
  ImageSupply s;
  s.count = views_.size();
  // The supply holds a plain pointer to this object, which must outlive it.
  s.fetch = [this](size_t index, CatalogueImage& out) { return fetch(index, out); };
  return s;
}

CatalogueError ImageInputs::failed(size_t index, PythonFailure failure) {
  // The failure keeps its own kind and path here for throwFailure(), while the catalogue is given
  // only the message.
  failures_[index].reset(new PythonFailure(std::move(failure)));
  return CatalogueError(CatalogueErrorKind::usage, failures_[index]->message);
}

CatalogueError ImageInputs::fetch(size_t index, CatalogueImage& out) {
  const View& v = views_[index];
  out.label = v.label;
  if (!v.path.empty()) {
    struct stat st;
    // Only a missing file or a path through something that is not a directory ends here; after any
    // other stat error the decoder is still tried.
    if (::stat(v.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
      return failed(index, PythonFailure{CatalogueErrorKind::notFound,
                                         "cannot read image '" + v.path + "': no such file", v.path, true});
    std::string error;
    if (!tavorin_tool::readGreyImage(v.path, decoded_, error))
      return failed(index, PythonFailure{CatalogueErrorKind::io, "cannot read image '" + v.path + "': " + error,
                                         v.path, false});
    out.buffer.width = decoded_.width;
    out.buffer.height = decoded_.height;
    out.buffer.pixels = decoded_.pixels.data();
    return CatalogueError();
  }
  // The casts cannot truncate, as add() keeps both sides within 2^28.
  out.buffer.width = static_cast<int>(v.width);
  out.buffer.height = static_cast<int>(v.height);
  // The catalogue's buffer carries no strides, so only one byte per pixel without gaps can be read
  // in place. Every second column of an array has a column stride of 2 and is copied below.
  if (v.channels == 1 && v.columnStride == 1 && v.rowStride == v.width) {
    out.buffer.pixels = const_cast<unsigned char*>(v.data);  // only read
    return CatalogueError();
  }
  const auto start = std::chrono::steady_clock::now();
  converted_.resize(static_cast<size_t>(v.width * v.height));
  unsigned char* to = converted_.data();
  // Byte offsets of red, green and blue within a pixel: with a channel stride of 1, they are 0, 1,
  // 2 for rgb and 2, 1, 0 for bgr. A fourth channel is not read.
  const long long r = order_ == ChannelOrder::rgb ? 0 : 2 * v.channelStride;
  const long long g = v.channelStride;
  const long long b = order_ == ChannelOrder::rgb ? 2 * v.channelStride : 0;
  for (long long y = 0; y < v.height; ++y) {
    const unsigned char* row = v.data + y * v.rowStride;
    if (v.channels <= 2) {
      // With two channels the first is taken as grey and the alpha is left out.
      for (long long x = 0; x < v.width; ++x) *to++ = row[x * v.columnStride];
    } else {
      for (long long x = 0; x < v.width; ++x) {
        const unsigned char* p = row + x * v.columnStride;
        *to++ = tavorin_tool::lumaOf(p[r], p[g], p[b]);
      }
    }
  }
  out.buffer.pixels = converted_.data();
  conversionSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return CatalogueError();
}

const PythonFailure* ImageInputs::failure(size_t i) const {
  // Before the first supply() there are no slots, so any index gives null.
  return i < failures_.size() ? failures_[i].get() : nullptr;
}

void ImageInputs::throwFailure() const {
  // The order is that of the images, not of the time at which they failed.
  for (const std::unique_ptr<PythonFailure>& f : failures_)
    if (f) throw *f;
}

}  // namespace tavorin_python
