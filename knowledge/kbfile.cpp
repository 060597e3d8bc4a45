// The knowledge-base section of a database file: writing it in the order of
// the flat lists, and reading it into a fresh store that replaces this one
// only when the whole section read.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "knowledge/KnowledgeBase.h"
#include "knowledge/settings.h"
#include "records/settings.h"

namespace {

using KnowledgeSettings::kMaxMatchTableLists;
using RecordSettings::kMaxNameLength;
using RecordSettings::kDescriptorLength;

// Reads the whitespace-separated numbers and the name lines of the section
// straight from the stream buffer, keeping the line number for messages. The
// first failure is kept as the one message that reading reports.
class SectionReader {
public:
  explicit SectionReader(std::istream& in) : buf_(in.rdbuf()), line_(1), consumed_(0) {
    remaining_ = LLONG_MAX;
    if (buf_) {
      const std::streampos here = buf_->pubseekoff(0, std::ios::cur, std::ios::in);
      const std::streampos end = buf_->pubseekoff(0, std::ios::end, std::ios::in);
      if (here != std::streampos(-1) && end != std::streampos(-1)) {
        buf_->pubseekpos(here, std::ios::in);
        remaining_ = static_cast<long long>(end - here);
      }
    }
  }

  // Which record is being read, for messages ("keypoint record", 17).
  void setRecord(const char* kind, size_t index) {
    recordKind_ = kind;
    recordIndex_ = index;
  }
  void clearRecord() { recordKind_ = nullptr; }

  const std::string& message() const { return message_; }

  // Reports a value that parsed but is not allowed there.
  bool reject(const char* what, const std::string& problem) { return fail(what, problem); }

  bool readInt(int& value, const char* what) {
    long long v;
    if (!readInteger(v, what)) return false;
    if (v < INT_MIN || v > INT_MAX) return fail(what, "is out of range: " + token_);
    value = static_cast<int>(v);
    return true;
  }

  // A list count, checked against the bytes left: each entry needs at least
  // minBytes, so a count that promises more fails before anything is made.
  bool readCount(size_t& count, long long minBytes, const char* what) {
    long long v;
    if (!readInteger(v, what)) return false;
    if (v < 0) return fail(what, "is negative: " + token_);
    const long long left = remaining_ == LLONG_MAX ? LLONG_MAX : remaining_ - consumed_;
    if (v > left / minBytes + 1)
      return fail(what, "is " + token_ + ", more than the rest of the input can hold");
    count = static_cast<size_t>(v);
    return true;
  }

  bool readDouble(double& value, const char* what) {
    if (!nextToken(what)) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(token_.c_str(), &end);
    if (end == token_.c_str() || *end != '\0') return fail(what, "is not a number: \"" + shown() + "\"");
    value = v;  // overflow gives +-inf, which is what was written
    return true;
  }

  // The rest of the current line, which holds nothing but blanks.
  bool restOfLine(const char* what) {
    for (;;) {
      const int c = buf_->sbumpc();
      if (c == std::char_traits<char>::eof()) return failEnd(what);
      ++consumed_;
      if (c == '\n') {
        ++line_;
        return true;
      }
      if (!isBlank(c)) return fail(what, "is followed by unexpected text on its line");
    }
  }

  // A whole line, at most 2047 characters; a last line may lack its line end.
  bool nameLine(std::string& out, const char* what) {
    out.clear();
    const int startLine = line_;
    for (;;) {
      const int c = buf_->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        if (out.empty()) return failEnd(what);
        break;
      }
      ++consumed_;
      if (c == '\n') {
        ++line_;
        break;
      }
      if (out.size() == kMaxNameLength) {
        line_ = startLine;
        return fail(what, "is longer than " + std::to_string(kMaxNameLength) + " characters");
      }
      out.push_back(static_cast<char>(c));
    }
    return true;
  }

private:
  static bool isBlank(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  }

  bool nextToken(const char* what) {
    token_.clear();
    if (!buf_) return failEnd(what);
    int c;
    for (;;) {
      c = buf_->sgetc();
      if (c == std::char_traits<char>::eof()) return failEnd(what);
      if (c == '\n') {
        ++line_;
      } else if (!isBlank(c)) {
        break;
      }
      buf_->sbumpc();
      ++consumed_;
    }
    while (c != std::char_traits<char>::eof() && c != '\n' && !isBlank(c)) {
      token_.push_back(static_cast<char>(c));
      buf_->sbumpc();
      ++consumed_;
      c = buf_->sgetc();
    }
    return true;
  }

  bool readInteger(long long& value, const char* what) {
    if (!nextToken(what)) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(token_.c_str(), &end, 10);
    if (end == token_.c_str() || *end != '\0')
      return fail(what, "is not a whole number: \"" + shown() + "\"");
    if (errno == ERANGE) return fail(what, "is out of range: " + shown());
    value = v;
    return true;
  }

  std::string shown() const {
    return token_.size() > 40 ? token_.substr(0, 40) + "..." : token_;
  }

  std::string where() const {
    std::string w = "line " + std::to_string(line_) + " of the section";
    if (recordKind_) w += std::string(", ") + recordKind_ + " " + std::to_string(recordIndex_);
    return w;
  }

  bool fail(const char* what, const std::string& problem) {
    if (message_.empty()) message_ = where() + ": " + what + " " + problem;
    return false;
  }

  bool failEnd(const char* what) {
    if (message_.empty()) message_ = where() + ": the section ends before " + what;
    return false;
  }

  std::streambuf* buf_;
  int line_;
  long long consumed_;
  long long remaining_;
  std::string token_;
  std::string message_;
  const char* recordKind_ = nullptr;
  size_t recordIndex_ = 0;
};

uint64_t pairKey(int a, int b) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}

struct GroupKeyHash {
  size_t operator()(const std::pair<const model*, int>& k) const {
    return std::hash<const void*>()(k.first) * 31u + std::hash<int>()(k.second);
  }
};

// IDs resolve to the first record that carries them, as a scan in list order would.
struct Index {
  std::unordered_map<int, object*> objects;
  std::unordered_map<uint64_t, model*> models;  // (object ID, model ID)
  std::unordered_map<std::pair<const model*, int>, keygroup*, GroupKeyHash> groups;

  model* findModel(int objectID, int modelID) const {
    auto it = models.find(pairKey(objectID, modelID));
    return it == models.end() ? nullptr : it->second;
  }
  keygroup* findGroup(int objectID, int modelID, int groupID) const {
    model* m = findModel(objectID, modelID);
    if (!m) return nullptr;
    auto it = groups.find(std::make_pair(static_cast<const model*>(m), groupID));
    return it == groups.end() ? nullptr : it->second;
  }
};

struct ParsedExtras {
  int counter = 0;
  int largestGroupID = INT_MIN;
  std::vector<std::pair<keypoint*, int>> matched;  // stored keypoint, matched ID
};

bool skipIDs(SectionReader& r, size_t count, const char* what) {
  int unused = 0;
  for (size_t i = 0; i < count; ++i)
    if (!r.readInt(unused, what)) return false;
  return true;
}

bool parseSection(SectionReader& r, KnowledgeBase& kb, ParsedExtras& extras) {
  std::string name;
  size_t count = 0;

  if (!r.readInt(extras.counter, "the keypoint ID counter")) return false;

  size_t paramCount = 0;
  if (!r.readCount(paramCount, 3, "the number of parameters")) return false;
  for (size_t i = 0; i < paramCount; ++i) {
    r.setRecord("parameter", i);
    double value = 0;
    if (!r.restOfLine("the line before the parameter name")) return false;
    if (!r.nameLine(name, "the parameter name")) return false;
    if (!r.readDouble(value, "the parameter value")) return false;
    kb.setParameter(name.c_str(), value);
  }
  r.clearRecord();

  Index index;
  size_t objectCount = 0;
  if (!r.readCount(objectCount, 6, "the number of objects")) return false;
  for (size_t i = 0; i < objectCount; ++i) {
    r.setRecord("object record", i);
    int id = 0;
    if (!r.readInt(id, "the object ID")) return false;
    if (!r.restOfLine("the object ID")) return false;
    if (!r.nameLine(name, "the object name")) return false;
    if (!r.readCount(count, 2, "the number of models of the object")) return false;
    if (!skipIDs(r, count, "a model ID of the object")) return false;
    object* o = new object(id);
    o->setName(name);
    kb.objects.push_back(o);
    index.objects.emplace(id, o);
  }
  r.clearRecord();

  size_t modelCount = 0;
  if (!r.readCount(modelCount, 10, "the number of models")) return false;
  for (size_t i = 0; i < modelCount; ++i) {
    r.setRecord("model record", i);
    int id = 0, objectID = 0, imageCount = 0;
    if (!r.readInt(id, "the model ID")) return false;
    if (!r.readInt(objectID, "the object ID of the model")) return false;
    if (!r.readInt(imageCount, "the image count of the model")) return false;
    if (!r.restOfLine("the image count of the model")) return false;
    if (!r.nameLine(name, "the model name")) return false;
    if (!r.readCount(count, 2, "the number of keygroups of the model")) return false;
    if (!skipIDs(r, count, "a keygroup ID of the model")) return false;
    auto it = index.objects.find(objectID);
    if (it == index.objects.end()) continue;  // its object is not stored
    model* m = new model(id);
    m->imageCount = imageCount;
    m->setName(name);
    m->parentObject = it->second;
    it->second->models.push_back(m);
    kb.models.push_back(m);
    index.models.emplace(pairKey(objectID, id), m);
  }
  r.clearRecord();

  // Neighbour triples wait until every keygroup is known.
  std::vector<int> triples;
  std::vector<std::pair<keygroup*, std::pair<size_t, size_t>>> pendingLinks;
  size_t groupCount = 0;
  if (!r.readCount(groupCount, 12, "the number of keygroups")) return false;
  for (size_t i = 0; i < groupCount; ++i) {
    r.setRecord("keygroup record", i);
    int id = 0, objectID = 0, modelID = 0;
    if (!r.readInt(id, "the keygroup ID")) return false;
    if (!r.readInt(objectID, "the object ID of the keygroup")) return false;
    if (!r.readInt(modelID, "the model ID of the keygroup")) return false;
    size_t neighbourCount = 0;
    if (!r.readCount(neighbourCount, 6, "the number of neighbours")) return false;
    const size_t first = triples.size();
    for (size_t j = 0; j < 3 * neighbourCount; ++j) {
      int v = 0;
      if (!r.readInt(v, "a neighbour ID")) return false;
      triples.push_back(v);
    }
    if (!r.readCount(count, 2, "the number of keypoints of the keygroup")) return false;
    if (!skipIDs(r, count, "a keypoint ID of the keygroup")) return false;
    model* m = index.findModel(objectID, modelID);
    if (!m) {
      triples.resize(first);  // dropped with its keygroup
      continue;
    }
    keygroup* g = new keygroup(id);
    g->parentModel = m;
    m->keygroups.push_back(g);
    kb.keygroups.push_back(g);
    index.groups.emplace(std::make_pair(static_cast<const model*>(m), id), g);
    extras.largestGroupID = std::max(extras.largestGroupID, id);
    pendingLinks.push_back(std::make_pair(g, std::make_pair(first, triples.size())));
  }
  r.clearRecord();
  for (const auto& link : pendingLinks) {
    for (size_t j = link.second.first; j < link.second.second; j += 3) {
      keygroup* h = index.findGroup(triples[j], triples[j + 1], triples[j + 2]);
      if (h) link.first->neighbors.push_back(h);
    }
  }

  size_t keypointCount = 0;
  if (!r.readCount(keypointCount, 2 * kDescriptorLength, "the number of keypoints")) return false;
  for (size_t i = 0; i < keypointCount; ++i) {
    r.setRecord("keypoint record", i);
    int id = 0, objectID = 0, modelID = 0, groupID = 0;
    if (!r.readInt(id, "the keypoint ID")) return false;
    if (!r.readInt(objectID, "the object ID of the keypoint")) return false;
    if (!r.readInt(modelID, "the model ID of the keypoint")) return false;
    if (!r.readInt(groupID, "the keygroup ID of the keypoint")) return false;
    std::unique_ptr<keypoint> k(new keypoint(id));
    if (!r.readDouble(k->imageX, "imageX") || !r.readDouble(k->imageY, "imageY") ||
        !r.readDouble(k->imageScale, "imageScale") ||
        !r.readDouble(k->imageOrientation, "imageOrientation") ||
        !r.readInt(k->scaleIndex, "the scale index") || !r.readInt(k->octave, "the octave") ||
        !r.readDouble(k->modelX, "modelX") || !r.readDouble(k->modelY, "modelY") ||
        !r.readDouble(k->modelScale, "modelScale") ||
        !r.readDouble(k->modelOrientation, "modelOrientation") ||
        !r.readInt(k->modelImageIndex, "the model image index"))
      return false;
    int flag = 0;
    if (!r.readInt(flag, "the matched flag")) return false;
    if (flag != 0 && flag != 1) return r.reject("the matched flag", "is neither 0 nor 1");
    int matchedID = 0;
    if (flag == 1 && !r.readInt(matchedID, "the matched keypoint ID")) return false;
    if (!r.readCount(count, 2, "the number of matching keypoints")) return false;
    if (!skipIDs(r, count, "a matching keypoint ID")) return false;
    if (!r.readCount(count, 2, "the number of descriptor values")) return false;
    if (count != kDescriptorLength)
      return r.reject("the number of descriptor values",
                      "is " + std::to_string(count) + ", not " +
                          std::to_string(kDescriptorLength));
    k->desc.resize(kDescriptorLength);
    for (size_t j = 0; j < kDescriptorLength; ++j)
      if (!r.readDouble(k->desc[j], "a descriptor value")) return false;

    keygroup* g = index.findGroup(objectID, modelID, groupID);
    if (!g) continue;  // its keygroup is not stored; the record is dropped
    keypoint* stored = k.release();
    stored->group = g;
    g->keypoints.push_back(stored);
    kb.keypoints.push_back(stored);
    if (flag == 1) extras.matched.push_back(std::make_pair(stored, matchedID));
  }
  r.clearRecord();

  if (!r.readInt(kb.maxModelCount, "the largest model count")) return false;
  if (kb.maxModelCount < 0) return r.reject("the largest model count", "is negative");

  // Recognition sizes two match tables by the largest object ID and the
  // larger of the largest model ID and maxModelCount (makeMatchTable): IDs
  // or a count that would make those tables absurd are refused here, not
  // left to fail an allocation (or overflow an ID + 1) there.
  long long objectEntries = static_cast<long long>(kb.objects.size());
  long long modelEntries = kb.maxModelCount;
  for (object* o : kb.objects) objectEntries = std::max(objectEntries, o->getID() + 1LL);
  for (model* m : kb.models) modelEntries = std::max(modelEntries, m->getID() + 1LL);
  // The model dimension counts even without objects: the table's row is
  // built once as the prototype of every entry.
  if (std::max(objectEntries, 1LL) * (modelEntries + 1) > kMaxMatchTableLists)
    return r.reject("the object IDs, model IDs and largest model count",
                    "would need match tables of " + std::to_string(objectEntries) + " x " +
                        std::to_string(modelEntries + 1) + " lists, more than " +
                        std::to_string(kMaxMatchTableLists));
  return true;
}

}  // namespace

void KnowledgeBase::saveToFile(std::ofstream& out) {
  out << keypointID << std::endl;
  out << getNumParams() << std::endl;
  for (int i = 0; i < getNumParams(); ++i) {
    out << getParamList(i) << std::endl;
    out << getParameter(getParamList(i)) << std::endl;
  }
  out << objects.size() << std::endl;
  for (object* o : objects) o->writeToFile(out);
  out << models.size() << std::endl;
  for (model* m : models) m->writeToFile(out);
  out << keygroups.size() << std::endl;
  for (keygroup* g : keygroups) g->writeToFile(out);
  out << keypoints.size() << std::endl;
  for (keypoint* k : keypoints) k->writeToFile(out);
  out << maxModelCount << std::endl;
}

bool KnowledgeBase::readFromFile(std::ifstream& in) {
  lastError_.clear();
  if (!in.good() || in.rdbuf() == nullptr)
    return fail("Cannot read the knowledge base: the input stream is not readable.");
  // Everything is read into a fresh store first, so a bad section leaves
  // this one (and the ID counters) exactly as they were.
  KnowledgeBase fresh;
  fresh.cleanUpMemory();
  SectionReader reader(in);
  ParsedExtras extras;
  if (!parseSection(reader, fresh, extras)) {
    in.setstate(std::ios::failbit);
    return fail("Cannot read the knowledge base: " + reader.message() + ".");
  }

  // Matched links: every stored keypoint carrying the ID lists the keypoint
  // in matchedBy, and the last of them becomes its matchedKeypoint.
  std::unordered_map<int, std::pair<size_t, size_t>> chain;  // ID -> first, last index
  std::vector<size_t> nextSame(fresh.keypoints.size(), SIZE_MAX);
  for (size_t i = 0; i < fresh.keypoints.size(); ++i) {
    auto ins = chain.emplace(fresh.keypoints[i]->id, std::make_pair(i, i));
    if (!ins.second) {
      nextSame[ins.first->second.second] = i;
      ins.first->second.second = i;
    }
  }
  for (const auto& link : extras.matched) {
    keypoint* k = link.first;
    auto it = chain.find(link.second);
    if (it == chain.end()) {
      std::cout << "Error!\n";
      k->matchedKeypoint = nullptr;
      continue;
    }
    for (size_t i = it->second.first; i != SIZE_MAX; i = nextSame[i]) {
      keypoint* m = fresh.keypoints[i];
      m->matchedBy.push_back(k);
      k->matchedKeypoint = m;
    }
  }

  // Match tables sized by maxModelCount + 1 must hold every loaded model ID.
  for (object* o : fresh.objects) {
    fresh.maxModelCount = std::max(fresh.maxModelCount, static_cast<int>(o->models.size()));
    for (model* m : o->models)
      if (m->id >= fresh.maxModelCount && m->id < INT_MAX) fresh.maxModelCount = m->id + 1;
  }
  // Keygroups made from now on must not repeat a loaded ID.
  if (extras.largestGroupID != INT_MIN && extras.largestGroupID < INT_MAX &&
      keygroupID <= extras.largestGroupID)
    keygroupID = extras.largestGroupID + 1;
  setKeypointID(extras.counter);

  // fresh has no index (cleared above): the next search builds it.
  swapContents(fresh);
  return true;  // fresh now holds the old content and deletes it
}

void KnowledgeBase::swapContents(KnowledgeBase& other) {
  std::swap(kdTree, other.kdTree);
  std::swap(indexState_, other.indexState_);
  std::swap(parameters.occupied, other.parameters.occupied);
  std::swap(parameters.keys, other.parameters.keys);
  std::swap(parameters.values, other.parameters.values);
  std::swap(parameters.tableSize, other.parameters.tableSize);
  std::swap(parameters.primeIndex, other.parameters.primeIndex);
  std::swap(parameters.numEntries, other.parameters.numEntries);
  std::swap(parameters.numUsedSlots, other.parameters.numUsedSlots);
  keypoints.swap(other.keypoints);
  keygroups.swap(other.keygroups);
  models.swap(other.models);
  objects.swap(other.objects);
  std::swap(maxModelCount, other.maxModelCount);
  retiredKeypoints.swap(other.retiredKeypoints);
  retiredKeygroups.swap(other.retiredKeygroups);
  retiredModels.swap(other.retiredModels);
  retiredObjects.swap(other.retiredObjects);
}
