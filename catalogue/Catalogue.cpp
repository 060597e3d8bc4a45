// The catalogue's lifecycle, connections and transactions, references and
// names, and the operations that need no knowledge base in memory: list,
// rename, parameters, forget and forget-model.

#include "catalogue/Catalogue.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "catalogue/internal.h"

// ---------------------------------------------------------------- shared helpers

std::mutex& catalogueServiceMutex() {
  // A local static is built on first use, and C++ makes that safe between threads, so it also
  // works for callers that run during static initialisation.
  static std::mutex m;
  return m;
}

Catalogue::Prepared::Prepared(Prepared&& other) noexcept
    : label(std::move(other.label)), width(other.width), height(other.height), pixelHash(other.pixelHash),
      extracted(other.extracted), keypoints(std::move(other.keypoints)),
      scaleSpace(std::move(other.scaleSpace)), pixels(std::move(other.pixels)), imageID(other.imageID) {
  // The moved-from object must hold no keypoints, or both destructors would delete the same ones.
  other.keypoints.clear();
}

Catalogue::Prepared::~Prepared() {
  // Prepared owns its keypoints. Code that hands them to another owner has to empty this list
  // first, or they are deleted twice.
  for (keypoint* k : keypoints) delete k;
}

ImageSupply ImageSupply::of(const std::vector<CatalogueImage>& images) {
  ImageSupply supply;
  supply.count = images.size();
  const std::vector<CatalogueImage>* list = &images;
  // Captures a pointer to the caller's vector, not a copy, so the vector must outlive the supply.
  // The index is not checked and must be below count.
  supply.fetch = [list](size_t index, CatalogueImage& image) {
    image = (*list)[index];
    return CatalogueError();
  };
  return supply;
}

const char* catalogueErrorKindName(CatalogueErrorKind kind) {
  switch (kind) {
    case CatalogueErrorKind::none: return "none";
    case CatalogueErrorKind::usage: return "usage";
    case CatalogueErrorKind::notFound: return "not found";
    case CatalogueErrorKind::conflict: return "conflict";
    case CatalogueErrorKind::busy: return "busy";
    case CatalogueErrorKind::damaged: return "damaged";
    case CatalogueErrorKind::extraction: return "extraction failed";
    case CatalogueErrorKind::io: return "i/o";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind is not given a name.
  return "unknown";
}

// Accepts an optional minus and decimal digits, nothing else: "-5" and "007" pass, while "+5", "
// 5", "-" and the empty text fail. On failure id keeps its old value.
bool parseCatalogueID(const std::string& text, int& id) {
  if (text.empty()) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  // Two limits are needed: ERANGE catches what does not fit a long long, the comparisons what does
  // not fit an int, such as 2147483648. errno is cleared beforehand because strtoll does not reset
  // it on success.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  id = static_cast<int>(v);
  return true;
}

// Returns the reason a name is refused, or an empty string when it is acceptable.
std::string catalogueNameProblem(const std::string& name) {
  if (name.empty()) return "a name must not be empty";
  if (name.find_first_of("\r\n") != std::string::npos) return "a name must not hold a line end";
  if (name.size() > 2047) return "a name holds at most 2047 bytes";
  int id;
  // resolveObject and resolveModel read "#12" as ID 12, so an entry with that name could never be
  // reached by it. A plain "12" is allowed: names are tried before IDs, and "#12" still reaches
  // the ID.
  if (name[0] == '#' && parseCatalogueID(name.substr(1), id))
    return "a name must not be '#' and a number, which names an ID";
  return std::string();
}

// Takes the part after the last slash and drops the last extension: "photos/cat.tar.gz" gives
// "cat.tar". A dot in first place is kept, so ".hidden" stays whole, and a label ending in a slash
// gives "object".
std::string nameFromLabel(const std::string& label) {
  const size_t slash = label.find_last_of('/');
  std::string name = slash == std::string::npos ? label : label.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  for (char& c : name)
    if (c == '\n' || c == '\r') c = ' ';
  // Keeps derived names below the 2047 bytes that catalogueNameProblem allows.
  if (name.size() > 2000) name.resize(2000);
  if (name.empty()) name = "object";
  return name;
}

uint64_t catalogueImageHash(const ImageBuffer& image) {
  uint64_t h = 14695981039346656037ull;
  auto add = [&h](const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 1099511628211ull;
    }
  };
  // The size goes in ahead of the pixels, so a 2 x 3 and a 3 x 2 image with the same bytes feed
  // different input to the hash. The int bytes are taken as they lie in memory, so the value
  // depends on the machine's byte order.
  add(reinterpret_cast<const unsigned char*>(&image.width), sizeof image.width);
  add(reinterpret_cast<const unsigned char*>(&image.height), sizeof image.height);
  add(image.pixels, static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
  return h;
}

void checkUsableImage(const CatalogueImage& image) {
  const ImageBuffer& b = image.buffer;
  // The product is formed in 64 bits, so large sides cannot overflow before the comparison. The
  // limit is 268,435,456 pixels: 16384 x 16384 just passes.
  if (b.pixels == nullptr || b.width < 1 || b.height < 1 ||
      static_cast<long long>(b.width) * b.height > (1LL << 28))
    throwCatalogueError(CatalogueErrorKind::usage,
                        "image " + image.label + " has no usable pixels (" + std::to_string(b.width) +
                            " x " + std::to_string(b.height) + ")");
}

ObjectRow resolveObject(CatalogueStore& store, const std::string& ref) {
  ObjectRow row;
  int id;
  // A leading '#' settles that an ID is meant: such a reference is never tried as a name, and text
  // after it that is no number is a usage error.
  if (!ref.empty() && ref[0] == '#') {
    if (!parseCatalogueID(ref.substr(1), id))
      throwCatalogueError(CatalogueErrorKind::usage, "'" + ref + "' is not an object ID ('#' and a number)");
    if (store.objectByID(id, row)) return row;
    throwCatalogueError(CatalogueErrorKind::notFound, "no object with ID " + std::to_string(id) + " in " + store.where());
  }
  // The name comes before the ID. If an object is named "12", the reference "12" means that object
  // even when another has ID 12, which "#12" then reaches.
  if (store.objectByName(ref, row)) return row;
  if (parseCatalogueID(ref, id)) {
    if (store.objectByID(id, row)) return row;
    throwCatalogueError(CatalogueErrorKind::notFound,
                        "no object named '" + ref + "' or with ID " + ref + " in " + store.where());
  }
  throwCatalogueError(CatalogueErrorKind::notFound, "no object named '" + ref + "' in " + store.where());
}

// Follows the same order as resolveObject, but looks only among the models of the given object, so
// the same model name or ID under another object does not matter.
ModelRow resolveModel(CatalogueStore& store, const ObjectRow& object, const std::string& ref) {
  ModelRow row;
  int id;
  const std::string of = "object " + std::to_string(object.id);
  if (!ref.empty() && ref[0] == '#') {
    if (!parseCatalogueID(ref.substr(1), id))
      throwCatalogueError(CatalogueErrorKind::usage, "'" + ref + "' is not a model ID ('#' and a number)");
    if (store.modelByID(object.id, id, row)) return row;
    throwCatalogueError(CatalogueErrorKind::notFound, of + " has no model with ID " + std::to_string(id));
  }
  if (store.modelByName(object.id, ref, row)) return row;
  if (parseCatalogueID(ref, id)) {
    if (store.modelByID(object.id, id, row)) return row;
    throwCatalogueError(CatalogueErrorKind::notFound, of + " has no model named '" + ref + "' or with ID " + ref);
  }
  throwCatalogueError(CatalogueErrorKind::notFound, of + " has no model named '" + ref + "'");
}

// ---------------------------------------------------------------- lifecycle and connections

Catalogue::Catalogue() : loaded_(new Loaded()) {}

Catalogue::~Catalogue() {
  // The recognition service deletes its knowledge base; the process lock
  // keeps that apart from another catalogue's use of the shared counters.
  std::lock_guard<std::mutex> service(catalogueServiceMutex());
  loaded_.reset();
}

CatalogueResult<std::unique_ptr<Catalogue>> Catalogue::open(const std::string& path, bool forChanges,
                                                            const CatalogueSettings& settings) {
  return catalogueCall<std::unique_ptr<Catalogue>>([&]() {
    // An empty path_ is how Reader recognises a catalogue in memory, so a catalogue on file must
    // not have one.
    if (path.empty()) throwCatalogueError(CatalogueErrorKind::usage, "no database file named");
    std::unique_ptr<Catalogue> c(new Catalogue());
    c->settings_ = settings;
    c->path_ = path;
    c->writer_.reset(new CatalogueStore());
    // If this throws, c destroys the half-opened catalogue. Its destructor takes
    // catalogueServiceMutex(), which is not recursive, so open must not be called with that mutex
    // held.
    c->writer_->open(path, forChanges, settings.busyTimeout, settings.onWait);
    return c;
  });
}

// Leaves path_ empty, which makes each Reader share the writer's connection. There is no
// catalogueCall here, so an exception from the store goes straight to the caller.
std::unique_ptr<Catalogue> Catalogue::inMemory(const CatalogueSettings& settings) {
  std::unique_ptr<Catalogue> c(new Catalogue());
  c->settings_ = settings;
  c->writer_.reset(new CatalogueStore());
  c->writer_->open("", true, c->settings_.busyTimeout, nullptr);
  return c;
}

const std::string& Catalogue::path() const { return path_; }

void Catalogue::close() {
  // Waits for a running change, then takes the pool lock. The pool holds only idle connections;
  // one in use belongs to its Reader and comes back when that Reader ends.
  std::lock_guard<std::mutex> writer(writeMutex_);
  std::lock_guard<std::mutex> pool(readersMutex_);
  readers_.clear();
  if (writer_) writer_->db().close();
}

Catalogue::Reader::Reader(Catalogue& catalogue) : catalogue_(catalogue) {
  if (catalogue.path_.empty()) {
    // In memory there is one connection, so the Reader holds the write lock for its whole life.
    // Creating a Reader inside a change would therefore deadlock; the change callbacks use writer_
    // directly.
    writerLock_ = std::unique_lock<std::mutex>(catalogue.writeMutex_);
    store_ = catalogue.writer_.get();
    return;
  }
  {
    // The pool lock covers only the take from the list. Opening a new connection below happens
    // without it, so other Readers need not wait for that.
    std::lock_guard<std::mutex> pool(catalogue.readersMutex_);
    if (!catalogue.readers_.empty()) {
      own_ = std::move(catalogue.readers_.back());
      catalogue.readers_.pop_back();
    }
  }
  if (!own_) {
    own_.reset(new CatalogueStore());
    own_->open(catalogue.path_, false, catalogue.settings_.busyTimeout, nullptr);
  }
  store_ = own_.get();
}

Catalogue::Reader::~Reader() {
  // own_ is empty for a catalogue in memory, which has nothing to give back. Otherwise the
  // connection is kept for reuse, so the pool grows to the largest number of Readers alive at
  // once.
  if (!own_) return;
  std::lock_guard<std::mutex> pool(catalogue_.readersMutex_);
  catalogue_.readers_.push_back(std::move(own_));
}

// Runs one modification as a single transaction: run works on the store and on a copy of the
// counters, which is written back just before the commit. Locks are taken in the order
// writeMutex_, then stateMutex_; code that needs both must keep to it.
void Catalogue::change(const ChangeOptions& options, bool usesKnowledgeBase,
                       const std::function<void(CatalogueCounters&)>& run) {
  std::lock_guard<std::mutex> writer(writeMutex_);
  CatalogueStore& store = *writer_;
  // Opened before the schema and counters are read, so what run builds on belongs to the same
  // transaction as what it writes.
  SqlTransaction transaction(store.db(), true);
  store.checkSchema(true);
  CatalogueCounters counters = store.counters();
  // Any other value of images leaves the stored setting as it is. The choice is made before run,
  // so a removal in the same call already follows it.
  if (options.images == ImageKeeping::keep) {
    counters.keepsImages = true;
  } else if (options.images == ImageKeeping::drop) {
    store.deleteImages();
    counters.keepsImages = false;
  }
  // Deferred, because changes that work on the database alone, such as renaming, need not wait for
  // users of the loaded knowledge base. Once taken, it is held until after the commit.
  std::unique_lock<StateLock> state(stateMutex_, std::defer_lock);
  if (usesKnowledgeBase) {
    state.lock();
    ensureLoaded(store);
  }
  try {
    run(counters);
    // The last chance to stop: the question is asked after run has done its work but before
    // anything is committed.
    if (options.cancelled && options.cancelled())
      throwCatalogueError(CatalogueErrorKind::usage, "stopped before it was committed; nothing was changed");
    store.writeCounters(counters);
    transaction.commit();
  } catch (...) {
    // run may have altered the knowledge base in memory before it failed, and the database does
    // not share those alterations. Marking it invalid makes the next ensureLoaded read it afresh.
    if (usesKnowledgeBase) loaded_->valid = false;
    throw;
  }
  // The knowledge base in memory already holds this change, so it takes over the new generation
  // and is not reloaded. A change made without it leaves the old number: loaded at 7, a forget
  // commits 8, and the next ensureLoaded sees the difference and reloads.
  if (usesKnowledgeBase) loaded_->generation = counters.generation;
}

// Replaces shared state, so the caller must hold stateMutex_, as change does.
void Catalogue::ensureLoaded(CatalogueStore& store) {
  const CatalogueCounters counters = store.counters();
  Loaded& l = *loaded_;
  if (l.valid && l.generation == counters.generation) return;
  // Cleared before loading and set again only at the end, so a load that throws leaves the state
  // marked invalid and is tried again next time.
  l.valid = false;
  if (!l.service) l.service.reset(new SiftTavorin());
  l.service->clearTestState();
  ++l.loads;
  store.loadKnowledgeBase(l.service->knowledgeBase, LoadPurpose::recognition, l.places, workThreads());
  // The index is built by the first search that needs it (once per load).
  l.generation = counters.generation;
  l.valid = true;
}

int Catalogue::workThreads() const {
  const int n = settings_.extractionThreads;
  // Zero or a negative setting means as many threads as the hardware reports. hardware_concurrency
  // may return 0 when it does not know, hence the lower bound of 1.
  return n > 0 ? n : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

size_t Catalogue::serviceTrainingImages() {
  std::unique_lock<StateLock> state(stateMutex_);
  size_t n = 0;
  // The service is created by the first ensureLoaded; until then the count is 0.
  if (loaded_->service) n += loaded_->service->imageDatabase.size();
  return n;
}

// ---------------------------------------------------------------- lookups and listing

CatalogueResult<int> Catalogue::objectID(const std::string& objectRef) {
  return catalogueCall<int>([&]() {
    Reader reader(*this);
    // Declared after the Reader, so it is destroyed first: the transaction has ended before the
    // connection goes back to the pool. The other lookups rely on the same order.
    SqlTransaction t(reader.store().db(), false);
    return resolveObject(reader.store(), objectRef).id;
  });
}

CatalogueResult<int> Catalogue::modelID(const std::string& objectRef, const std::string& modelRef) {
  return catalogueCall<int>([&]() {
    Reader reader(*this);
    SqlTransaction t(reader.store().db(), false);
    // Object and model are looked up in one transaction, so both answers come from the same state
    // of the database.
    const ObjectRow o = resolveObject(reader.store(), objectRef);
    return resolveModel(reader.store(), o, modelRef).id;
  });
}

CatalogueResult<CatalogueListing> Catalogue::list() {
  return catalogueCall<CatalogueListing>([&]() {
    Reader reader(*this);
    CatalogueStore& store = reader.store();
    // One transaction spans all the reads below, so the objects, image count and parameters in a
    // listing belong together even if another connection commits meanwhile.
    SqlTransaction t(store.db(), false);
    store.checkSchema(false);
    CatalogueListing listing;
    listing.database = path_;
    listing.keepsImages = store.counters().keepsImages;
    listing.storedImages = store.storedImageCount();
    listing.objects = store.summaries();
    listing.parameters = store.parameters();
    return listing;
  });
}

CatalogueResult<Parameters> Catalogue::parameters() {
  return catalogueCall<Parameters>([&]() {
    Reader reader(*this);
    SqlTransaction t(reader.store().db(), false);
    reader.store().checkSchema(false);
    return reader.store().parameters();
  });
}

// ---------------------------------------------------------------- names and parameters

CatalogueResult<Renamed> Catalogue::renameObject(const std::string& objectRef, const std::string& name,
                                                 const ChangeOptions& options) {
  return catalogueCall<Renamed>([&]() {
    // Checked before change, so an unacceptable name takes no lock and starts no transaction.
    const std::string problem = catalogueNameProblem(name);
    if (!problem.empty()) throwCatalogueError(CatalogueErrorKind::usage, problem);
    Renamed result;
    change(options, false, [&](CatalogueCounters&) {
      CatalogueStore& store = *writer_;
      const ObjectRow o = resolveObject(store, objectRef);
      ObjectRow holder;
      // The holder may be the object itself, so renaming an object to the name it already has is a
      // conflict too. The generation is not raised, so a loaded knowledge base stays in use.
      if (store.objectByName(name, holder))
        throwCatalogueError(CatalogueErrorKind::conflict,
                            "cannot name object " + std::to_string(o.id) + " '" + name + "': object " +
                                std::to_string(holder.id) + " already carries that name");
      store.renameObject(o.id, name);
      result.objectID = o.id;
      result.name = name;
    });
    return result;
  });
}

CatalogueResult<Renamed> Catalogue::renameModel(const std::string& objectRef, const std::string& modelRef,
                                                const std::string& name, const ChangeOptions& options) {
  return catalogueCall<Renamed>([&]() {
    const std::string problem = catalogueNameProblem(name);
    if (!problem.empty()) throwCatalogueError(CatalogueErrorKind::usage, problem);
    Renamed result;
    change(options, false, [&](CatalogueCounters&) {
      CatalogueStore& store = *writer_;
      const ObjectRow o = resolveObject(store, objectRef);
      const ModelRow m = resolveModel(store, o, modelRef);
      ModelRow holder;
      // Model names need to differ only within their object, so the search is limited to o.id.
      if (store.modelByName(o.id, name, holder))
        throwCatalogueError(CatalogueErrorKind::conflict,
                            "cannot name model " + std::to_string(m.id) + " of object " + std::to_string(o.id) +
                                " '" + name + "': model " + std::to_string(holder.id) +
                                " of that object already carries that name");
      // The store's rename takes seq alone, without the object, whereas a model ID is looked up
      // together with its object's ID. Callers are given the ID.
      store.renameModel(m.seq, name);
      result.objectID = o.id;
      result.modelID = m.id;
      result.name = name;
    });
    return result;
  });
}

CatalogueResult<Parameters> Catalogue::setParameter(const std::string& name, double value,
                                                    const ChangeOptions& options) {
  return catalogueCall<Parameters>([&]() {
    if (name != "probOfMatch" && name != "errorThreshold")
      throwCatalogueError(CatalogueErrorKind::usage, "unknown parameter '" + name + "' (probOfMatch or errorThreshold)");
    // Has to come before the range checks: comparisons with NaN are false, so NaN would pass both
    // of them.
    if (!std::isfinite(value)) throwCatalogueError(CatalogueErrorKind::usage, name + " must be a finite number");
    if (name == "probOfMatch" && (value < 0 || value > 1))
      throwCatalogueError(CatalogueErrorKind::usage, "probOfMatch lies between 0 and 1");
    if (name == "errorThreshold" && value < 0)
      throwCatalogueError(CatalogueErrorKind::usage, "errorThreshold is at least 0");
    Parameters result;
    change(options, false, [&](CatalogueCounters&) {
      writer_->setParameter(name, value);
      // Read back inside the transaction, so the result holds both parameters as they stand after
      // this change.
      result = writer_->parameters();
    });
    return result;
  });
}

// ---------------------------------------------------------------- removing objects and models

// A catalogue that keeps images keeps those of removals too, as the
// service's database did (with the keypoints they had, which are not stored).
void Catalogue::storeRemovalImage(const CatalogueImage& image, CatalogueCounters& counters) {
  // The supply points at this vector, so it must live until completePrepared is done. The function
  // runs inside a change and works on that change's counters, which change stores before the
  // commit.
  const std::vector<CatalogueImage> one(1, image);
  const ImageSupply supply = ImageSupply::of(one);
  std::vector<Prepared> prepared = prepare(supply, false, ImageProgress());
  completePrepared(supply, 0, prepared[0], true, ImageProgress());
  numberKeypoints(prepared[0], counters);
  storeImage(prepared[0], counters);
}

CatalogueResult<ForgottenObject> Catalogue::forget(const std::string& objectRef, const CatalogueImage* image,
                                                   const ChangeOptions& options) {
  return catalogueCall<ForgottenObject>([&]() {
    // A null image means none was given. A given one is checked before the transaction starts, so
    // a bad image removes nothing.
    if (image) checkUsableImage(*image);
    ForgottenObject result;
    change(options, false, [&](CatalogueCounters& counters) {
      CatalogueStore& store = *writer_;
      const ObjectRow o = resolveObject(store, objectRef);
      store.deleteObject(o.id);
      // As the knowledge base's removal does: match tables keep at least one model row.
      counters.maxModelCount = std::max(counters.maxModelCount, 1);
      // Tells holders of a loaded knowledge base that it is out of date. The number is stored in
      // the database, so other catalogues open on the same file notice it as well.
      ++counters.generation;
      if (image && counters.keepsImages) storeRemovalImage(*image, counters);
      // The row was copied before the deletion, so its ID and name can still be reported.
      result.objectID = o.id;
      result.name = o.name;
    });
    return result;
  });
}

CatalogueResult<ForgottenModel> Catalogue::forgetModel(const std::string& objectRef, const std::string& modelRef,
                                                       const CatalogueImage* image, const ChangeOptions& options) {
  return catalogueCall<ForgottenModel>([&]() {
    if (image) checkUsableImage(*image);
    ForgottenModel result;
    change(options, false, [&](CatalogueCounters& counters) {
      CatalogueStore& store = *writer_;
      const ObjectRow o = resolveObject(store, objectRef);
      const ModelRow m = resolveModel(store, o, modelRef);
      store.deleteModel(m.seq);
      // This change passes false for the knowledge base, so the model is removed from the database
      // only; the raised generation makes the next use reload without it.
      ++counters.generation;
      if (image && counters.keepsImages) storeRemovalImage(*image, counters);
      result.objectID = o.id;
      result.modelID = m.id;
      result.modelName = m.name;
    });
    return result;
  });
}
