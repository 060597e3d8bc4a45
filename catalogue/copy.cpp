// Copying some of a catalogue's objects into a new catalogue file, row for
// row: the shards of a catalogue split over several machines are made so.

#include <algorithm>
#include <unordered_set>

#include "catalogue/store.h"

namespace {

std::string attachable(const std::string& path) {
  // An absolute or ./-prefixed name is never read as an SQLite URI.
  return !path.empty() && path[0] == '/' ? path : "./" + path;
}

// Detaches the copy when the copy is done or fails.
class Attachment {
public:
  Attachment(SqlConnection& db, const std::string& path) : db_(db) {
    SqlStatement s(db_, "ATTACH DATABASE ? AS copy_target");
    s.bindText(1, attachable(path));
    s.run();
  }
  ~Attachment() {
    try {
      db_.exec("DETACH DATABASE copy_target");
    } catch (...) {
      // The connection closes with the catalogue; nothing else to do.
    }
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

private:
  SqlConnection& db_;
};

}  // namespace

CopyCounts CatalogueStore::copyObjectsInto(const std::vector<int>& objectIDs, const std::string& target) {
  CopyCounts counts;
  std::unordered_set<int> wanted;
  Attachment attachment(db_, target);
  {
    SqlTransaction t(db_, false);
    checkSchema(false);
    db_.exec("CREATE TEMP TABLE IF NOT EXISTS copy_ids (id INTEGER PRIMARY KEY)");
    db_.exec("DELETE FROM temp.copy_ids");
    {
      SqlStatement add(db_, "INSERT OR IGNORE INTO temp.copy_ids VALUES (?)");
      for (int id : objectIDs) {
        ObjectRow row;
        if (!objectByID(id, row))
          throwCatalogueError(CatalogueErrorKind::notFound, "no object with ID " + std::to_string(id) + " in " + where());
        add.bind(1, id).run();
        wanted.insert(id);
      }
    }
    db_.exec(
        "INSERT INTO copy_target.objects (seq, id, name, next_model_id) "
        "SELECT seq, id, name, next_model_id FROM main.objects WHERE id IN (SELECT id FROM temp.copy_ids);"
        "INSERT INTO copy_target.models (seq, object_id, id, name, image_count, keygroup_count, frame_width, "
        "frame_height) SELECT seq, object_id, id, name, image_count, keygroup_count, frame_width, frame_height "
        "FROM main.models WHERE object_id IN (SELECT id FROM temp.copy_ids);"
        "INSERT INTO copy_target.keygroups (model_seq, data) SELECT model_seq, data FROM main.keygroups "
        "WHERE model_seq IN (SELECT seq FROM copy_target.models);"
        "INSERT INTO copy_target.views (seq, model_seq, origin, keypoint_count, width, height, scale, "
        "orientation, column_translation, row_translation, fit_error, probability) SELECT seq, model_seq, "
        "origin, keypoint_count, width, height, scale, orientation, column_translation, row_translation, "
        "fit_error, probability FROM main.views WHERE model_seq IN (SELECT seq FROM copy_target.models);"
        "INSERT INTO copy_target.view_keypoints (view_seq, data) SELECT view_seq, data FROM main.view_keypoints "
        "WHERE view_seq IN (SELECT seq FROM copy_target.views);"
        "UPDATE copy_target.catalogue SET (generation, next_object_id, next_keypoint_id, next_keygroup_id, "
        "next_group_seq, max_model_count, next_image_id) = (SELECT generation, next_object_id, "
        "next_keypoint_id, next_keygroup_id, next_group_seq, max_model_count, next_image_id FROM "
        "main.catalogue WHERE singleton = 1) WHERE singleton = 1;"
        "INSERT OR REPLACE INTO copy_target.parameters (name, value) SELECT name, value FROM main.parameters;"
        "DELETE FROM temp.copy_ids;");
    {
      SqlStatement s(db_, "SELECT (SELECT COUNT(*) FROM copy_target.objects), (SELECT COUNT(*) FROM "
                          "copy_target.models), (SELECT COALESCE(SUM(keypoint_count), 0) FROM copy_target.views)");
      if (s.step()) {
        counts.objects = static_cast<size_t>(s.integer(0));
        counts.models = static_cast<size_t>(s.integer(1));
        counts.keypoints = static_cast<size_t>(s.integer(2));
      }
    }
    // Links to keygroups of objects left behind: the copy keeps them as they
    // are stored, and a load of the copy passes over them.
    {
      SqlStatement s(db_, "SELECT data FROM copy_target.keygroups");
      GroupList list;
      while (s.step()) {
        size_t size = 0;
        const unsigned char* data = s.blob(0, size);
        if (!decodeGroups(data, size, list))
          throwCatalogueError(CatalogueErrorKind::damaged, where() + ": a model's keygroups cannot be read");
        for (const NeighbourRef& n : list.neighbours)
          if (!wanted.count(n.objectID)) ++counts.outsideLinks;
      }
    }
    t.commit();
  }
  return counts;
}
