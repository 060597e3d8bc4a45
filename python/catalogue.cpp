// tavorin.Catalogue: the catalogue's operations for Python. Every call that
// can take long runs without the GIL (extraction, matching, SQLite work);
// Python objects are touched only with it held. Images are checked and
// kept before the GIL goes and read by the catalogue's supply without it.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "bindings.h"
#include "capture.h"
#include "catalogue/Catalogue.h"
#include "errors.h"
#include "images.h"
#include "keypoints.h"
#include "records.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace tavorin_python {

namespace {

// A reference the catalogue reads: an ID as "#N", a name as it stands, a
// record by its ID.
std::string reference(py::handle r, const char* what, const char* recordClass) {
  // An int becomes "#" and its decimal text, so 12 gives "#12". A bool is an int to Python as
  // well: without the exclusion True would become "#True", where it now ends in the usage failure
  // below.
  if (PyLong_Check(r.ptr()) && !PyBool_Check(r.ptr())) return "#" + std::string(py::str(r));
  if (PyUnicode_Check(r.ptr())) {
    std::string s = bytesOf(r, what);
    if (s.empty()) failUsage(std::string("an empty ") + what + " reference");
    return s;
  }
  py::module_ records = py::module_::import("tavorin._records");
  // The record's class is tested before its id is read, so that an unrelated object that happens
  // to have an id attribute is refused rather than taken for a reference.
  if (py::isinstance(r, records.attr(recordClass))) return "#" + std::to_string(r.attr("id").cast<long long>());
  failUsage(std::string("an ") + what + " is named by its ID (int), its name (str) or its " + recordClass +
            " record, not " + std::string(py::str(py::type::handle_of(r).attr("__name__"))));
}

std::string objectRef(py::handle r) { return reference(r, "object", "Object"); }
std::string modelRef(py::handle r) { return reference(r, "model", "Model"); }

// The command's hint, in the words of this interface.
void checkChange(const CatalogueError& e) {
  // Stands in for check() after calls that learn something: the kind is kept and a message without
  // the hint passes through unchanged.
  if (!e.failed()) return;
  std::string message = e.message;
  const std::string hint = "(use --allow-duplicate to learn it anyway)";
  // The last occurrence is the one replaced, so that the same words earlier in the message, in a
  // quoted name for instance, stay as they are.
  const size_t at = message.rfind(hint);
  if (at != std::string::npos) message.replace(at, hint.size(), "(pass allow_duplicate=True to learn it anyway)");
  fail(e.kind, message);
}

// The seconds of the catalogue's own find in this thread's last find call,
// for the benchmark of this layer (benchmarks/python_bench.py).
thread_local double lastFindSeconds = 0;

// The Python class. Its methods follow one path: with the GIL held, arguments are turned into C++
// values (references into strings, images into ImageInputs, keypoints into records); run then
// calls the catalogue without the GIL; back under it, the result's error is thrown as a
// PythonFailure or its value is made into records. A lambda given to run must therefore not touch
// Python objects unless it takes the GIL again, as learnMany's progress does. The pointer is
// shared so that running calls and searches can outlive a close.
class PyCatalogue {
public:
  PyCatalogue(py::handle path, bool create, py::handle threads, double busyTimeout) {
    CatalogueSettings settings;
    settings.extractionThreads = threadCount(threads);
    // The finiteness test is needed for NaN, which passes both comparisons. The upper limit also
    // keeps the cast below in range: 86400 seconds are 86400000 milliseconds.
    if (!std::isfinite(busyTimeout) || busyTimeout < 0 || busyTimeout > 86400)
      failUsage("busy_timeout is a number of seconds from 0 to 86400");
    // The cast cuts off fractions of a millisecond: 30.0 gives 30000, 0.0015 gives 1, and 0.0005
    // gives 0.
    settings.busyTimeout = std::chrono::milliseconds(static_cast<long long>(busyTimeout * 1000));
    if (path.is_none()) {
      py::gil_scoped_release release;
      catalogue_ = Catalogue::inMemory(settings);
      return;
    }
    // The path becomes a C++ string while the GIL is still held, since opening runs without it and
    // may not look at the Python object.
    std::string file;
    if (!pathOf(path, file)) failUsage("a catalogue's path is a str or os.PathLike, or None for one in memory");
    CatalogueResult<std::unique_ptr<Catalogue>> r;
    {
      py::gil_scoped_release release;
      r = Catalogue::open(file, create, settings);
    }
    // Thrown by hand rather than through check(), which carries no file name: the flag selects the
    // missing-file class, and the name becomes the exception's filename.
    if (r.error.kind == CatalogueErrorKind::notFound) throw PythonFailure{r.error.kind, r.error.message, file, true};
    check(r.error);
    catalogue_ = std::move(r.value);
  }

  ~PyCatalogue() {
    if (!catalogue_) return;
    // Destruction takes the catalogue's process-wide lock, which a call on
    // another thread may hold while it waits for the GIL (progress).
    if (PyGILState_Check()) {
      // The release lasts to the end of this block, so the GIL is back before the destructor
      // returns to Python. The reset after the block then finds a null pointer and does nothing;
      // it does its work when the thread did not hold the GIL to begin with.
      py::gil_scoped_release release;
      catalogue_.reset();
    }
    catalogue_.reset();
  }

  void close() {
    // The member is emptied while the GIL is held, so a call that starts afterwards sees a closed
    // catalogue. The reset then drops one share without the GIL: the catalogue is destroyed here
    // if no running call or search holds another. A second close moves a null pointer and has no
    // effect.
    std::shared_ptr<Catalogue> c = std::move(catalogue_);
    py::gil_scoped_release release;
    c.reset();
  }

  bool closed() const { return !catalogue_; }

  py::object path() const {
    if (!catalogue_ || catalogue_->path().empty()) return py::none();
    // The decoding call returns a new reference, which the steal takes over without counting it
    // again. The file system encoding is used because a path's bytes need not be valid UTF-8.
    return py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
        catalogue_->path().data(), static_cast<Py_ssize_t>(catalogue_->path().size())));
  }

  std::string repr() const {
    if (!catalogue_) return "<tavorin.Catalogue (closed)>";
    if (catalogue_->path().empty()) return "<tavorin.Catalogue in memory>";
    return "<tavorin.Catalogue " + std::string(py::repr(path())) + ">";
  }

  // Runs f on the catalogue without the GIL (and beside other calls, or
  // alone when it swaps the streams: see streamSwapLock). A close on another
  // thread meanwhile leaves the catalogue to the calls still running on it.
  template <typename F>
  auto run(F&& f, bool swapsStreams = false) {
    // The test and the copy both happen under the GIL, so a close on another thread comes either
    // before them, and the call fails, or after them, and the copy keeps the catalogue alive.
    if (!catalogue_) failUsage("the catalogue is closed");
    std::shared_ptr<Catalogue> c = catalogue_;
    py::gil_scoped_release release;
    // Both locks are made without locking, and one is taken below. The GIL has to be gone by then:
    // a thread that waited here with it would block a call that holds the lock and needs the GIL
    // for its progress report.
    std::shared_lock<std::shared_mutex> beside(streamSwapLock(), std::defer_lock);
    std::unique_lock<std::shared_mutex> alone(streamSwapLock(), std::defer_lock);
    if (swapsStreams)
      alone.lock();
    else
      beside.lock();
    auto result = f(*c);
    // If a close came meanwhile, this may be the last share, and the catalogue is destroyed here,
    // still without the GIL. Left to the end of the scope, c would go after the GIL was taken
    // back, because it was declared before the release.
    c.reset();
    return result;
  }

  py::list objectsByID(const std::vector<int>& ids, const CatalogueListing& listing) {
    // Returns the records in the order of ids, whatever the order of the listing. The map points
    // into the listing, which must stay alive until the records are made.
    std::map<int, const ObjectSummary*> byID;
    for (const ObjectSummary& o : listing.objects) byID[o.objectID] = &o;
    py::list out;
    for (int id : ids) {
      auto it = byID.find(id);
      if (it == byID.end()) fail(CatalogueErrorKind::notFound,
             "object " + std::to_string(id) + " was learned, but removed by another writer meanwhile");
      out.append(objectRecord(*it->second));
    }
    return out;
  }

  py::list learnImages(ImageInputs& inputs, const std::vector<std::string>& names, bool allowDuplicate,
                       const ImageProgress& progress) {
    ChangeOptions o;
    o.allowDuplicate = allowDuplicate;
    o.requireKeypoints = true;
    o.names = names;
    o.progress = progress;
    // Learning and listing share one run, so the GIL is given up and taken back once. The listing
    // is read just when learning succeeded; another writer can still remove an object between the
    // two, which objectsByID reports.
    std::pair<CatalogueResult<std::vector<LearnedObject>>, CatalogueResult<CatalogueListing>> r =
        run([&](Catalogue& c) {
          auto learned = c.learn(inputs.supply(), o);
          CatalogueResult<CatalogueListing> listing;
          if (learned.ok()) listing = c.list();
          return std::make_pair(learned, listing);
        });
    // Comes before checkChange, so that a failure kept by the inputs is raised in place of the
    // error the catalogue made of it.
    inputs.throwFailure();
    checkChange(r.first.error);
    check(r.second.error);
    std::vector<int> ids;
    for (const LearnedObject& l : r.first.value) ids.push_back(l.objectID);
    return objectsByID(ids, r.second.value);
  }

  py::object learn(py::handle image, py::handle name, bool allowDuplicate, const std::string& channels) {
    ImageInputs inputs(channelOrder(channels));
    inputs.add(image, "array");
    std::vector<std::string> names;
    if (!name.is_none()) names.push_back(bytesOf(name, "a name"));
    // One image was added, so its object is the first of the list. Without a name, names stays
    // empty, and an empty progress function is passed.
    return learnImages(inputs, names, allowDuplicate, ImageProgress())[0];
  }

  // learn_many's native part: progress(index, seconds) after each image;
  // an exception it raises (or a signal, such as Ctrl-C) stops the call
  // before its next image, or before the change is committed after the
  // last, and nothing is learned.
  py::list learnMany(py::iterable images, py::handle names, bool allowDuplicate, const std::string& channels,
                     py::object progress) {
    ImageInputs inputs(channelOrder(channels));
    size_t n = 0;
    // The labels count from 1: the first two images are "array 1" and "array 2". The whole
    // iterable is consumed here, under the GIL, before any learning starts.
    for (py::handle image : images) inputs.add(image, "array " + std::to_string(++n));
    if (n == 0) failUsage("no image given");
    std::unique_ptr<py::error_already_set> raised;
    bool stop = false;
    // Called by the library in the middle of run, where the GIL is released, hence the acquire
    // before anything of Python's is touched. A Python exception is stored rather than thrown on,
    // so that it does not unwind through the library; stop then makes fetch and cancelled end the
    // call.
    const ImageProgress report = [&](size_t index, double seconds) {
      py::gil_scoped_acquire gil;
      if (stop) return;
      try {
        if (!progress.is_none()) progress(index, seconds);
        // Python's signal handlers run at this point, as the interpreter itself does not get to
        // them during a long native call. An exception from a handler is then pending and is
        // caught below like one from progress.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      } catch (py::error_already_set& e) {
        raised.reset(new py::error_already_set(std::move(e)));
        stop = true;
      }
    };
    ImageSupply supply = inputs.supply();
    ImageSupply stoppable;
    stoppable.count = supply.count;
    // The original supply is captured by value, and stop by reference so that a change made by
    // report is seen at the next fetch.
    stoppable.fetch = [&stop, supply](size_t index, CatalogueImage& out) {
      if (stop) return CatalogueError(CatalogueErrorKind::usage, "interrupted");
      return supply.fetch(index, out);
    };
    ChangeOptions o;
    o.allowDuplicate = allowDuplicate;
    o.requireKeypoints = true;
    if (!names.is_none())
      for (py::handle name : names) o.names.push_back(bytesOf(name, "a name"));
    o.progress = report;
    o.cancelled = [&stop] { return stop; };  // set by report, on this thread
    std::pair<CatalogueResult<std::vector<LearnedObject>>, CatalogueResult<CatalogueListing>> r =
        run([&](Catalogue& c) {
          auto learned = c.learn(stoppable, o);
          CatalogueResult<CatalogueListing> listing;
          if (learned.ok()) listing = c.list();
          return std::make_pair(learned, listing);
        });
    // Checked first: after a stop the library's own result is merely "interrupted" or a
    // cancellation, and the program should get the exception that caused it.
    if (raised) throw std::move(*raised);
    inputs.throwFailure();
    checkChange(r.first.error);
    check(r.second.error);
    std::vector<int> ids;
    for (const LearnedObject& l : r.first.value) ids.push_back(l.objectID);
    return objectsByID(ids, r.second.value);
  }

  py::object addView(py::handle object, py::handle image, const std::string& channels) {
    // The reference is worked out before the image is taken in, so a bad reference fails without
    // the image being looked at.
    const std::string ref = objectRef(object);
    ImageInputs inputs(channelOrder(channels));
    inputs.add(image, "array");
    ChangeOptions o;
    o.requireKeypoints = true;
    auto r = run([&](Catalogue& c) { return c.addView(ref, inputs.supply(), o); });
    inputs.throwFailure();
    checkChange(r.error);
    return viewRecord(r.value.at(0));
  }

  py::object addModel(py::handle object, py::handle image, bool allowDuplicate, const std::string& channels) {
    const std::string ref = objectRef(object);
    ImageInputs inputs(channelOrder(channels));
    inputs.add(image, "array");
    ChangeOptions o;
    o.allowDuplicate = allowDuplicate;
    o.requireKeypoints = true;
    auto r = run([&](Catalogue& c) { return c.addModel(ref, inputs.supply(), o); });
    inputs.throwFailure();
    checkChange(r.error);
    return modelRecord(r.value.at(0));
  }

  void forget(py::handle object) {
    const std::string ref = objectRef(object);
    check(run([&](Catalogue& c) { return c.forget(ref); }).error);
  }

  void forgetModel(py::handle object, py::handle model) {
    const std::string o = objectRef(object), m = modelRef(model);
    check(run([&](Catalogue& c) { return c.forgetModel(o, m); }).error);
  }

  py::object forgetView(py::handle object, py::handle image, const std::string& channels) {
    const std::string ref = objectRef(object);
    ImageInputs inputs(channelOrder(channels));
    inputs.add(image, "array");
    auto r = run([&](Catalogue& c) { return c.forgetView(ref, inputs.supply()); });
    inputs.throwFailure();
    check(r.error);
    const ForgottenView& v = r.value.at(0);
    // The call itself succeeded, with removed saying whether the image was found in the object. A
    // false there is turned into an exception, so that a return means a view was removed.
    if (!v.removed)
      fail(CatalogueErrorKind::notFound,
           "image " + v.image + " was not learned into object " + std::to_string(v.objectID) + "; nothing was removed");
    return forgottenViewRecord(v);
  }

  void rename(py::handle object, py::handle newName, py::handle model) {
    const std::string o = objectRef(object);
    const std::string name = bytesOf(newName, "a name");
    // With a model given, the object reference says where to look for the model, and the new name
    // goes to the model instead of the object.
    if (model.is_none()) {
      check(run([&](Catalogue& c) { return c.renameObject(o, name); }).error);
    } else {
      const std::string m = modelRef(model);
      check(run([&](Catalogue& c) { return c.renameModel(o, m, name); }).error);
    }
  }

  py::list objects() {
    auto r = run([](Catalogue& c) { return c.list(); });
    check(r.error);
    py::list out;
    for (const ObjectSummary& o : r.value.objects) out.append(objectRecord(o));
    return out;
  }

  py::tuple parameters() {
    auto r = run([](Catalogue& c) { return c.parameters(); });
    check(r.error);
    return py::make_tuple(r.value.probOfMatch, r.value.errorThreshold);
  }

  void setParameter(const std::string& name, double value) {
    check(run([&](Catalogue& c) { return c.setParameter(name, value); }).error);
  }

  py::list answersOf(const ImageMatches& found, bool support) {
    py::list out;
    for (const FoundAnswer& a : found.answers) out.append(answerRecord(a, support));
    return out;
  }

  py::list find(py::handle image, py::handle object, const std::string& channels, bool support) {
    FindOptions o;
    if (!object.is_none()) o.object = objectRef(object);
    o.inliers = support;
    ImageInputs inputs(channelOrder(channels));
    inputs.add(image, "array");
    auto r = run([&](Catalogue& c) {
      // The clock starts inside run, after the GIL was released and the stream lock taken, so
      // waiting for either is not counted. The variable belongs to the thread, and run calls the
      // lambda on the caller's thread, so _last_find_seconds must be asked from there.
      const auto start = std::chrono::steady_clock::now();
      auto result = c.find(inputs.supply(), o);
      lastFindSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return result;
    });
    check(r.error);
    const ImageMatches& found = r.value.at(0);
    // There are two levels of failure: r.error for the call as a whole, checked above, and
    // found.error for this one image. For the image's, a failure kept by the inputs goes first.
    if (found.error.failed()) {
      inputs.throwFailure();
      check(found.error);
    }
    return answersOf(found, support);
  }

  size_t load() {
    auto r = run([](Catalogue& c) { return c.load(); });
    check(r.error);
    return r.value;
  }

  py::list findKeypoints(py::handle keypoints, py::handle object, bool support) {
    FindOptions o;
    if (!object.is_none()) o.object = objectRef(object);
    o.inliers = support;
    const KeypointRecords records = keypointRecordsOf(keypoints);
    auto r = run([&](Catalogue& c) { return c.findKeypoints(records, o); });
    check(r.error);
    return answersOf(r.value, support);
  }

  // The shards' two rounds: the search, and the recognition of a search
  // with what the other shards hold.
  PySearch search(py::handle keypoints) {
    const KeypointRecords records = keypointRecordsOf(keypoints);
    auto r = run([&](Catalogue& c) { return c.searchKeypoints(records); });
    check(r.error);
    // The search takes a share of the catalogue along, which recogniseSearched compares with its
    // own.
    return PySearch{catalogue_, r.value};
  }

  py::list recogniseSearched(const PySearch& search, py::handle nearestElsewhere, long long storedKeypoints,
                             py::handle object, bool support) {
    if (!catalogue_) failUsage("the catalogue is closed");
    // Comparing pointers is enough: the search's share keeps its catalogue alive, so no other
    // catalogue can have the same address meanwhile.
    if (search.catalogue != catalogue_) failUsage("the search was made on another catalogue");
    // Refused before the cast to an unsigned type, which would turn -1 into the largest size_t.
    if (storedKeypoints < 0) failUsage("stored_keypoints is a count, at least 0");
    ShardContext shard;
    shard.storedKeypoints = static_cast<size_t>(storedKeypoints);
    shard.nearestElsewhere = distancesOf(nearestElsewhere, search.search->nearest.size(), "nearest_elsewhere");
    FindOptions o;
    if (!object.is_none()) o.object = objectRef(object);
    o.inliers = support;
    auto r = run([&](Catalogue& c) { return c.recogniseSearched(*search.search, shard, o); });
    check(r.error);
    return answersOf(r.value, support);
  }

  py::object copyObjects(py::iterable objects, py::handle path) {
    std::string file;
    if (!pathOf(path, file)) failUsage("a catalogue's path is a str or os.PathLike");
    std::vector<std::string> refs;
    for (py::handle o : objects) refs.push_back(objectRef(o));
    auto r = run([&](Catalogue& c) {
      CatalogueResult<CopiedObjects> copied;
      std::vector<int> ids;
      // All references are resolved to IDs before the copy begins, so one that is not found ends
      // the call with its error and nothing copied.
      for (const std::string& ref : refs) {
        const CatalogueResult<int> id = c.objectID(ref);
        if (!id.ok()) {
          copied.error = id.error;
          return copied;
        }
        ids.push_back(id.value);
      }
      return c.copyObjects(ids, file);
    });
    check(r.error);
    return copiedRecord(r.value);
  }

  int nextObjectID() {
    auto r = run([](Catalogue& c) { return c.nextObjectID(); });
    check(r.error);
    return r.value;
  }

  int raiseNextObjectID(long long atLeast) {
    // The range is that of a 32-bit int, tested in the wider type: 2147483648 fails here instead
    // of changing its value in the cast below.
    if (atLeast < 0 || atLeast > 2147483647LL) failUsage("an object ID is from 0 to 2147483647");
    auto r = run([&](Catalogue& c) { return c.raiseNextObjectID(static_cast<int>(atLeast)); });
    check(r.error);
    return r.value;
  }

  void exportText(py::handle path) {
    std::string file;
    if (!pathOf(path, file)) failUsage("a text database's path is a str or os.PathLike");
    // The true asks run for the exclusive lock: the export waits for calls in progress and holds
    // back new ones until it is done.
    check(run([&](Catalogue& c) { return c.exportText(file); }, true).error);
  }

  void importText(py::handle path) {
    std::string file;
    if (!pathOf(path, file)) failUsage("a text database's path is a str or os.PathLike");
    auto r = run([&](Catalogue& c) { return c.importText(file); }, true);
    if (r.error.kind == CatalogueErrorKind::notFound) throw PythonFailure{r.error.kind, r.error.message, file, true};
    check(r.error);
  }

private:
  std::shared_ptr<Catalogue> catalogue_;  // null once closed
};

}  // namespace

// No call guard is given, so the methods start with the GIL held and give it up themselves.
// Arguments that may be None or of several types are bound as handles, which accept anything and
// leave the checks to the methods. What follows kw_only must be named: learn(image, "cup",
// channels="rgb").
void bindCatalogue(py::module_& m) {
  m.def("_last_find_seconds", [] { return lastFindSeconds; });
  m.def("_last_conversion_seconds", &lastConversionSeconds);
  py::class_<PyCatalogue>(m, "Catalogue")
      .def(py::init<py::handle, bool, py::handle, double>(), "path"_a = py::none(), py::kw_only(),
           "create"_a = true, "threads"_a = py::none(), "busy_timeout"_a = 30.0)
      .def_property_readonly("path", &PyCatalogue::path)
      .def_property_readonly("closed", &PyCatalogue::closed)
      .def("close", &PyCatalogue::close)
      .def("__repr__", &PyCatalogue::repr)
      .def("learn", &PyCatalogue::learn, "image"_a, "name"_a = py::none(), "allow_duplicate"_a = false,
           py::kw_only(), "channels"_a = "rgb")
      .def("_learn_many", &PyCatalogue::learnMany, "images"_a, "names"_a, "allow_duplicate"_a, "channels"_a,
           "progress"_a)
      .def("add_view", &PyCatalogue::addView, "object"_a, "image"_a, py::kw_only(), "channels"_a = "rgb")
      .def("add_model", &PyCatalogue::addModel, "object"_a, "image"_a, py::kw_only(), "allow_duplicate"_a = false,
           "channels"_a = "rgb")
      .def("forget", &PyCatalogue::forget, "object"_a)
      .def("forget_model", &PyCatalogue::forgetModel, "object"_a, "model"_a)
      .def("forget_view", &PyCatalogue::forgetView, "object"_a, "image"_a, py::kw_only(), "channels"_a = "rgb")
      .def("rename", &PyCatalogue::rename, "object"_a, "name"_a, py::kw_only(), "model"_a = py::none())
      .def_property_readonly("objects", &PyCatalogue::objects)
      .def("_parameters", &PyCatalogue::parameters)
      .def("_set_parameter", &PyCatalogue::setParameter, "name"_a, "value"_a)
      .def("find", &PyCatalogue::find, "image"_a, "object"_a = py::none(), py::kw_only(), "channels"_a = "rgb",
           "support"_a = false)
      .def("load", &PyCatalogue::load)
      .def("find_keypoints", &PyCatalogue::findKeypoints, "keypoints"_a, "object"_a = py::none(), py::kw_only(),
           "support"_a = false)
      .def("_search", &PyCatalogue::search, "keypoints"_a)
      .def("_recognise", &PyCatalogue::recogniseSearched, "search"_a, "nearest_elsewhere"_a = py::none(),
           "stored_keypoints"_a = 0, "object"_a = py::none(), "support"_a = false)
      .def("copy_objects", &PyCatalogue::copyObjects, "objects"_a, "path"_a)
      .def("_next_object_id", &PyCatalogue::nextObjectID)
      .def("_raise_next_object_id", &PyCatalogue::raiseNextObjectID, "at_least"_a)
      .def("export_text", &PyCatalogue::exportText, "path"_a)
      .def("import_text", &PyCatalogue::importText, "path"_a);
}

}  // namespace tavorin_python
