// The recognition service's settings: the constants that steer training and
// bound what the service accepts, each with its unit and the stage it acts
// in. (The extraction bridge's fixed argument vector stays with the bridge;
// the longest name a database file holds is the records' setting
// (records/settings.h), the knowledge base's constants are in
// knowledge/settings.h, and its parameters "probOfMatch" and
// "errorThreshold" are set at run time through SiftTavorin::setParameter.)
#ifndef TAVORIN_SERVICE_SETTINGS_H
#define TAVORIN_SERVICE_SETTINGS_H

namespace ServiceSettings {

// Training (train_addToObject, train_removefromObject): the target object's
// best candidate is merged into its model (or its contribution unlearned)
// only when the candidate's fit error (SiftMatch::error, test-image pixels)
// is at most this; 3.2 itself merges. A looser fit makes a new model of the
// object instead. Independent of "errorThreshold", which every candidate
// has already passed in model matching.
constexpr double kMergeErrorLimit = 3.2;

// Loading a database file: the longest number, in characters. No number the
// service writes comes near it; a longer token (or a file without blanks,
// such as a device) is refused instead of being read on without end.
constexpr int kMaxNumberChars = 31;

}  // namespace ServiceSettings

#endif
