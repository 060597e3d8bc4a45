// The service's text database and the catalogue: export writes one through
// the service's own saveToFile from a fully loaded copy of the catalogue;
// import reads one through the service's loadFile, checks what the reader
// lets pass but the catalogue cannot hold, and writes every record.

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <unordered_map>

#include "catalogue/internal.h"

namespace {

// Whether two paths reach one file (the database or its journal files).
bool reachesDatabase(const std::string& file, const std::string& database) {
  // An in-memory catalogue has an empty path and so no file that could collide.
  if (database.empty()) return false;
  struct stat f;
  // A name that does not exist yet cannot be the database, so exporting to a new file passes this
  // test.
  if (::stat(file.c_str(), &f) != 0) return false;
  // The empty suffix stands for the database file itself. SQLite keeps live data in the other
  // three, so writing over one of them could damage the catalogue as much as writing over the main
  // file.
  for (const std::string& suffix : {std::string(), std::string("-wal"), std::string("-shm"), std::string("-journal")}) {
    struct stat d;
    // Device and inode are compared instead of names, so a symbolic link, a hard link or another
    // spelling of the path is recognised as the same file.
    if (::stat((database + suffix).c_str(), &d) == 0 && d.st_dev == f.st_dev && d.st_ino == f.st_ino) return true;
  }
  return false;
}

// Reduces a possibly many-lined message to the one line that goes into an error text:
// "siftTavorin: a\nsiftTavorin: b\n" becomes "b". Trailing newlines go first, since otherwise the
// last line found would be empty.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t last = text.find_last_of('\n');
  // The service's own lines start with "siftTavorin: "; the last says why.
  std::string line = last == std::string::npos ? text : text.substr(last + 1);
  const std::string prefix = "siftTavorin: ";
  if (line.compare(0, prefix.size(), prefix) == 0) line = line.substr(prefix.size());
  return line;
}

// What the catalogue cannot hold although the text reader accepts it: two
// objects of one ID (a removal would take both), two models of one ID in an
// object, and parameters that no command could set.
void checkImportable(SiftTavorin& service, const std::string& file) {
  // Runs on the loaded copy before the catalogue is touched, which is what lets every message here
  // say that nothing was changed.
  KnowledgeBase& kb = service.knowledgeBase;
  std::set<int> objectIDs;
  for (object* o : kb.objects) {
    if (!objectIDs.insert(o->id).second)
      throwCatalogueError(CatalogueErrorKind::damaged,
                          "cannot import " + file + ": two objects carry the ID " + std::to_string(o->id) +
                              "; nothing was changed");
    // A fresh set per object: model IDs need to be unique only within their object, so two objects
    // may both have a model 0.
    std::set<int> modelIDs;
    for (model* m : o->models)
      if (!modelIDs.insert(m->id).second)
        throwCatalogueError(CatalogueErrorKind::damaged,
                            "cannot import " + file + ": two models of object " + std::to_string(o->id) +
                                " carry the ID " + std::to_string(m->id) + "; nothing was changed");
    // INT_MAX is refused because importText later stores the largest object ID plus one as the
    // next ID, and that sum would overflow.
    if (o->id < 0 || o->id == INT_MAX)
      throwCatalogueError(CatalogueErrorKind::damaged, "cannot import " + file + ": object ID " +
                                                           std::to_string(o->id) + " is out of range; nothing was changed");
  }
  const double p = kb.getParameter("probOfMatch");
  const double e = kb.getParameter("errorThreshold");
  // The isfinite test is needed for NaN, which compares false with both bounds and would slip
  // through the range checks alone.
  if (!std::isfinite(p) || p < 0 || p > 1)
    throwCatalogueError(CatalogueErrorKind::damaged,
                        "cannot import " + file + ": probOfMatch " + std::to_string(p) +
                            " is not a probability (0 to 1); nothing was changed");
  if (!std::isfinite(e) || e < 0)
    throwCatalogueError(CatalogueErrorKind::damaged,
                        "cannot import " + file + ": errorThreshold " + std::to_string(e) +
                            " is not a finite number of at least 0; nothing was changed");
}

// The image flag that starts a text database (1: it holds images).
int imageFlagOf(const std::string& file) {
  // Only the first whitespace-separated token is read. A file that cannot be opened leaves the
  // token empty and gives 0; the failure itself is left for loadFile to report.
  std::ifstream in(file);
  std::string flag;
  in >> flag;
  return flag == "1" ? 1 : 0;
}

}  // namespace

// Works in three steps: read everything from the catalogue in one transaction, rebuild the
// service's image list in memory, then let the service write the file after the transaction has
// ended.
CatalogueResult<TextExport> Catalogue::exportText(const std::string& file) {
  return catalogueCall<TextExport>([&]() {
    if (file.empty()) throwCatalogueError(CatalogueErrorKind::usage, "no file to export to");
    if (reachesDatabase(file, path_))
      throwCatalogueError(CatalogueErrorKind::usage, file + " is the database itself; export to another file");
    Reader reader(*this);
    CatalogueStore& store = reader.store();
    std::unique_ptr<SiftTavorin> service(new SiftTavorin());
    CatalogueCounters counters;
    std::vector<StoredImage> images;
    {
      // One read transaction spans the counters, the records and the images, so the exported file
      // shows a single state of the catalogue even if another connection writes meanwhile. The
      // schema check has to come first inside it.
      SqlTransaction t(store.db(), false);
      store.checkSchema(false);
      counters = store.counters();
      ModelPlaces places;
      store.loadKnowledgeBase(service->knowledgeBase, LoadPurpose::full, places, workThreads());
      if (counters.keepsImages) images = store.images();
    }
    KnowledgeBase& kb = service->knowledgeBase;
    TextExport result;
    result.file = file;
    result.objects = kb.objects.size();
    result.keypoints = kb.keypoints.size();
    result.images = images.size();
    if (counters.keepsImages) {
      std::unordered_map<int, keypoint*> byID;
      for (keypoint* k : kb.keypoints) byID.emplace(k->id, k);  // the first of an ID, as loading links
      service->nextImageID = counters.nextImageID;
      for (StoredImage& image : images) {
        SIFTImage* s = new SIFTImage(image.id);
        service->imageDatabase.push_back(s);
        s->buffer.width = image.width;
        s->buffer.height = image.height;
        // At least one byte is requested because malloc(0) may return null, which the next line
        // would take for exhausted memory.
        s->buffer.pixels = static_cast<unsigned char*>(std::malloc(image.pixels.size() ? image.pixels.size() : 1));
        if (s->buffer.pixels == nullptr) throw std::bad_alloc();
        std::memcpy(s->buffer.pixels, image.pixels.data(), image.pixels.size());
        s->gaussianSpace.swap(image.scaleSpace);
        for (int id : image.keypointIDs) {
          auto it = byID.find(id);
          // An ID without a loaded keypoint is skipped, so the image is exported with the links
          // that can still be resolved.
          if (it != byID.end()) s->keypoints.push_back(it->second);
        }
        image.pixels.clear();
      }
    }
    bool saved;
    std::string messages;
    {
      std::lock_guard<std::mutex> lock(catalogueServiceMutex());
      // The keypoint counter lives outside the service object and is shared, so the lock is held
      // from reading it until it is put back. In between it carries the catalogue's value for the
      // save.
      const int before = getKeypointID();
      setKeypointID(counters.nextKeypointID);
      CerrSilence silence;
      saved = service->saveToFile(file.c_str(), counters.keepsImages);
      messages = service->lastError();
      setKeypointID(before);
    }
    // Thrown only after the counter is restored and the lock released, so a failed save leaves
    // neither behind.
    if (!saved) throwCatalogueError(CatalogueErrorKind::io, "cannot export to " + file + ": " + trimmed(messages));
    return result;
  });
}

// The file is parsed and checked completely before the change begins; only then are all records
// written, within that one change.
CatalogueResult<TextImport> Catalogue::importText(const std::string& file) {
  return catalogueCall<TextImport>([&]() {
    if (file.empty()) throwCatalogueError(CatalogueErrorKind::usage, "no file to import");
    if (reachesDatabase(file, path_))
      throwCatalogueError(CatalogueErrorKind::usage, file + " is the database itself");
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) throwCatalogueError(CatalogueErrorKind::notFound, "no file " + file + " to import");
    // The file is opened twice, once for the image flag and once by the loader, which a pipe could
    // not serve.
    if (!S_ISREG(st.st_mode)) throwCatalogueError(CatalogueErrorKind::usage, file + " is not a regular file");
    const int flag = imageFlagOf(file);

    std::unique_ptr<SiftTavorin> service(new SiftTavorin());
    bool loaded;
    std::string messages;
    int fileCounter;
    {
      std::lock_guard<std::mutex> lock(catalogueServiceMutex());
      const int before = getKeypointID();
      CerrSilence silence;
      std::ostringstream progress;  // the loader's progress lines go nowhere
      // Redirecting cout affects the whole process. Its own buffer must be back in place before
      // progress is destroyed, or later output would go to a dead buffer.
      std::streambuf* out = std::cout.rdbuf(progress.rdbuf());
      loaded = service->loadFile(file.c_str());
      std::cout.rdbuf(out);
      messages = service->lastError();
      // Taken before the old value is restored: this is the counter as the load left it, needed
      // below for nextKeypointID.
      fileCounter = getKeypointID();
      setKeypointID(before);
    }
    if (!loaded)
      throwCatalogueError(CatalogueErrorKind::damaged,
                          "cannot import " + file + ": " + trimmed(messages) + "; nothing was changed");
    checkImportable(*service, file);
    KnowledgeBase& kb = service->knowledgeBase;

    TextImport result;
    result.file = file;
    change(ChangeOptions(), KnowledgeUse::none, [&](CatalogueCounters& counters) {
      CatalogueStore& store = *writer_;
      // Emptiness is tested inside the change, so no other writer can fill the catalogue between
      // this test and the inserts. Stored images count even when there are no objects.
      const size_t objects = store.summaries().size(), images = store.storedImageCount();
      if (objects > 0 || images > 0)
        throwCatalogueError(CatalogueErrorKind::conflict,
                            store.where() + " is not empty (" + std::to_string(objects) + " objects, " +
                                std::to_string(images) + " stored images); import reads a text database into an "
                                "empty catalogue");
      int largestObject = -1;
      for (object* o : kb.objects) {
        int nextModel = 0;
        // One past the largest model ID: models 0 and 3 give 4, an object without models gives 0.
        // INT_MAX stays as it is, since adding one would overflow.
        for (model* m : o->models) nextModel = std::max(nextModel, m->id < INT_MAX ? m->id + 1 : m->id);
        store.insertObject(*o, nextModel);
        largestObject = std::max(largestObject, o->id);
      }
      std::unordered_map<const keygroup*, int64_t> groupSeq;
      groupSeq.reserve(kb.keygroups.size());
      int largestGroup = -1;
      for (size_t i = 0; i < kb.keygroups.size(); ++i) {
        // A keygroup's place is its index in the loaded list, which keeps the list order. Starting
        // at 0 is possible only because the catalogue is empty.
        groupSeq.emplace(kb.keygroups[i], static_cast<int64_t>(i));
        largestGroup = std::max(largestGroup, kb.keygroups[i]->id);
      }
      std::unordered_map<const model*, int64_t> modelSeq;
      for (model* m : kb.models) {
        const int64_t seq = store.insertModel(*m, 0, 0);
        modelSeq.emplace(m, seq);
        std::vector<int64_t> seqs;
        seqs.reserve(m->keygroups.size());
        // The lookup throws if a model refers to a keygroup missing from the list, so no made-up
        // place is ever written.
        for (keygroup* g : m->keygroups) seqs.push_back(groupSeq.at(g));
        store.writeGroups(seq, groupListOf(m->keygroups, seqs));
      }
      // Views: the runs of keypoints of one model and one training image.
      int largestKeypoint = -1;
      std::vector<keypoint*> run;
      // Writes the collected run as one view and starts anew. Does nothing on an empty run, so a
      // file without keypoints creates no view.
      auto flush = [&]() {
        if (run.empty()) return;
        ViewRow view;
        view.modelSeq = modelSeq.at(run.front()->group->parentModel);
        view.origin = ViewOrigin::imported;
        store.insertView(view, run);
        run.clear();
      };
      for (keypoint* k : kb.keypoints) {
        largestKeypoint = std::max(largestKeypoint, k->id);
        // A change of model or image index closes the run. Pairs (A,0), (A,0), (A,1), (B,0) give
        // three views; a pair that returns after a break gets another view, because only
        // neighbours are compared.
        if (!run.empty() && (run.back()->group->parentModel != k->group->parentModel ||
                             run.back()->modelImageIndex != k->modelImageIndex))
          flush();
        run.push_back(k);
      }
      // The last run has no following keypoint to close it and would otherwise be lost.
      flush();
      if (flag == 1) {
        for (SIFTImage* s : service->imageDatabase) {
          StoredImage image;
          image.id = s->id;
          image.width = s->buffer.width;
          image.height = s->buffer.height;
          // Without a buffer the pixels stay empty. The size is one byte per pixel, and both
          // factors are widened first so that the product is not computed in int.
          if (s->buffer.pixels)
            image.pixels.assign(reinterpret_cast<const char*>(s->buffer.pixels),
                                static_cast<size_t>(s->buffer.width) * static_cast<size_t>(s->buffer.height));
          image.scaleSpace = s->gaussianSpace;
          // Only IDs are stored; an export finds the keypoints again by them.
          for (keypoint* k : s->keypoints) image.keypointIDs.push_back(k->id);
          store.insertImage(image);
        }
        counters.nextImageID = service->nextImageID;
      }
      store.setParameter("probOfMatch", kb.getParameter("probOfMatch"));
      store.setParameter("errorThreshold", kb.getParameter("errorThreshold"));
      // Cannot overflow, as checkImportable has refused INT_MAX. Without objects this is -1 + 1 =
      // 0, so the existing counter stands.
      counters.nextObjectID = std::max(counters.nextObjectID, largestObject + 1);
      // A counter below a stored ID (a hand-made file) would give that ID again.
      counters.nextKeypointID = std::max(fileCounter, largestKeypoint < INT_MAX ? largestKeypoint + 1 : largestKeypoint);
      counters.nextKeygroupID = std::max(counters.nextKeygroupID, largestGroup < INT_MAX ? largestGroup + 1 : largestGroup);
      // One past the last place given above: five keygroups hold 0 to 4 and the next one gets 5.
      counters.nextGroupSeq = static_cast<int64_t>(kb.keygroups.size());
      counters.maxModelCount = kb.maxModelCount;
      counters.keepsImages = flag == 1;
      ++counters.generation;
      result.objects = kb.objects.size();
      result.models = kb.models.size();
      result.keypoints = kb.keypoints.size();
      result.images = flag == 1 ? service->imageDatabase.size() : 0;
    });
    return result;
  });
}
