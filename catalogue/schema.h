#ifndef TAVORIN_CATALOGUE_SCHEMA_H
#define TAVORIN_CATALOGUE_SCHEMA_H

// The catalogue's tables, their version and the way older versions are
// brought forward. A catalogue file is marked as ours by its application ID
// and carries its schema version in user_version; a file of a newer version
// is refused, an older one is migrated step by step in one transaction.

#include "catalogue/sqlite.h"

// "Tavr" in the file header.
const int kCatalogueApplicationID = 0x54617672;
const int kCatalogueSchemaVersion = 1;
// Pages of 16 KiB: the keypoint blobs of a view are tens of kilobytes.
const int kCataloguePageSize = 16384;

// Creates every table and the single catalogue row of an empty database, in
// the caller's write transaction, and stamps it with the ID and version.
void createCatalogueSchema(SqlConnection& db);

// Checks that the open database is a catalogue this build can use. An older
// version is migrated when mayWrite (inside the caller's write transaction);
// otherwise it is refused, naming what would migrate it, unless olderIsFine
// (when the file is only being opened). Throws damaged for a foreign or
// newer file.
void checkCatalogueSchema(SqlConnection& db, bool mayWrite, bool olderIsFine = false);

#endif
