// The catalogue's schema (version 1) and its migration path.
//
// One row per object, model and training image (view); a model's keygroups
// and a view's keypoints are blobs (catalogue/blobs.h), so that learning an
// object inserts a handful of rows and recognition loads a few large ones.
// The seq columns keep the store's list order; IDs are the records' own.

#include "catalogue/schema.h"

#include <string>

namespace {

const char* const kSchemaV1 = R"SQL(
CREATE TABLE catalogue (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  generation INTEGER NOT NULL,        -- bumped by every change of what recognition uses
  next_object_id INTEGER NOT NULL,    -- high-water marks: no ID below is given again
  next_keypoint_id INTEGER NOT NULL,  -- the keypoint ID counter of the text format
  next_keygroup_id INTEGER NOT NULL,
  next_group_seq INTEGER NOT NULL,
  max_model_count INTEGER NOT NULL,
  keeps_images INTEGER NOT NULL,      -- training images are stored (--keep-images)
  next_image_id INTEGER NOT NULL
);
INSERT INTO catalogue VALUES (1, 0, 0, 0, 0, 0, 0, 0, 0);

CREATE TABLE parameters (name TEXT PRIMARY KEY, value REAL NOT NULL) WITHOUT ROWID;
INSERT INTO parameters VALUES ('probOfMatch', 0.9), ('errorThreshold', 16.0);

CREATE TABLE objects (
  seq INTEGER PRIMARY KEY,
  id INTEGER NOT NULL UNIQUE,
  name BLOB NOT NULL,
  next_model_id INTEGER NOT NULL      -- model IDs of the object are never given again
);
CREATE INDEX objects_by_name ON objects (name);

CREATE TABLE models (
  seq INTEGER PRIMARY KEY,
  object_id INTEGER NOT NULL,
  id INTEGER NOT NULL,
  name BLOB NOT NULL,
  image_count INTEGER NOT NULL,
  keygroup_count INTEGER NOT NULL,
  frame_width INTEGER,                -- size of the image that set the model's frame
  frame_height INTEGER,
  UNIQUE (object_id, id)
);

CREATE TABLE keygroups (model_seq INTEGER PRIMARY KEY, data BLOB NOT NULL);

CREATE TABLE views (
  seq INTEGER PRIMARY KEY,
  model_seq INTEGER NOT NULL,
  origin INTEGER NOT NULL,            -- 0 new object, 1 new model, 2 merged, 3 imported
  keypoint_count INTEGER NOT NULL,
  width INTEGER,                      -- NULL when not known (imported)
  height INTEGER,
  scale REAL,                         -- merged views: the model-to-image pose and fit
  orientation REAL,
  column_translation REAL,
  row_translation REAL,
  fit_error REAL,
  probability REAL
);
CREATE INDEX views_by_model ON views (model_seq);

CREATE TABLE view_keypoints (view_seq INTEGER PRIMARY KEY, data BLOB NOT NULL);

CREATE TABLE images (
  seq INTEGER PRIMARY KEY,
  id INTEGER NOT NULL,
  width INTEGER NOT NULL,
  height INTEGER NOT NULL,
  pixels BLOB NOT NULL,
  scale_space BLOB NOT NULL,
  keypoint_ids BLOB NOT NULL
);
)SQL";

int pragmaInt(SqlConnection& db, const char* sql) {
  SqlStatement s(db, sql);
  return s.step() ? static_cast<int>(s.integer(0)) : 0;
}

// Migrations from version v to v + 1, at index v - 1; each runs inside the
// opening write transaction. Version 1 is the first, so none exist yet: a
// change of the schema adds its step here and raises kCatalogueSchemaVersion.
typedef void (*Migration)(SqlConnection&);
const Migration kMigrations[] = {nullptr};
const int kMigrationCount = 0;

}  // namespace

void createCatalogueSchema(SqlConnection& db) {
  db.exec(kSchemaV1);
  db.exec(("PRAGMA application_id = " + std::to_string(kCatalogueApplicationID)).c_str());
  db.exec(("PRAGMA user_version = " + std::to_string(kCatalogueSchemaVersion)).c_str());
}

void checkCatalogueSchema(SqlConnection& db, bool mayWrite, bool olderIsFine) {
  const std::string where = db.path().empty() ? "the in-memory catalogue" : db.path();
  const int application = pragmaInt(db, "PRAGMA application_id");
  const int version = pragmaInt(db, "PRAGMA user_version");
  if (application != kCatalogueApplicationID)
    throwCatalogueError(CatalogueErrorKind::damaged,
                        where + " is an SQLite database of another program, not a Tavorin catalogue");
  if (version > kCatalogueSchemaVersion)
    throwCatalogueError(CatalogueErrorKind::damaged,
                        where + " is a catalogue of a newer version (schema " +
                            std::to_string(version) + "; this tavorin reads up to " +
                            std::to_string(kCatalogueSchemaVersion) + ")");
  if (version < 1)
    throwCatalogueError(CatalogueErrorKind::damaged, where + " is not a complete catalogue");
  if (version == kCatalogueSchemaVersion || (olderIsFine && !mayWrite)) return;
  if (!mayWrite)
    throwCatalogueError(CatalogueErrorKind::usage,
                        where + " is a catalogue of an older version (schema " +
                            std::to_string(version) +
                            "); any changing command brings it up to date");
  for (int v = version; v < kCatalogueSchemaVersion; ++v) {
    if (v - 1 >= kMigrationCount || kMigrations[v - 1] == nullptr)
      throwCatalogueError(CatalogueErrorKind::damaged,
                          where + ": no migration from schema " + std::to_string(v));
    kMigrations[v - 1](db);
  }
  db.exec(("PRAGMA user_version = " + std::to_string(kCatalogueSchemaVersion)).c_str());
}
