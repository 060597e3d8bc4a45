#ifndef TAVORIN_TOOLS_TAVORIN_JSON_H
#define TAVORIN_TOOLS_TAVORIN_JSON_H

// The JSON form of every catalogue result, in one place for the tavorin
// command's --json output and the HTTP server's answers, so that both give
// the same fields, in the same order, with the same values. Nothing here
// fails on names or file names that are not UTF-8: each invalid byte is
// written as \xHH.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/types.h"

namespace tavorin_tool {

typedef nlohmann::ordered_json Json;

// The text with every byte that is not part of valid UTF-8 written as \xHH.
std::string utf8Safe(const std::string& text);

// Whole documents, as `tavorin --json COMMAND` prints them ({"command": ...}).
Json learnedJson(const std::vector<LearnedObject>& objects);
Json addedViewsJson(const std::vector<AddedView>& views);
Json addedModelsJson(const std::vector<AddedModel>& models);
Json forgottenJson(const ForgottenObject& o);
Json forgottenModelJson(const ForgottenModel& m);
Json forgottenViewsJson(const std::vector<ForgottenView>& views);
Json renamedJson(const Renamed& r);
Json parameterSetJson(const std::string& name, double value);
// The parameters named (probOfMatch, errorThreshold or both), in that order.
Json parametersJson(const Parameters& p, const std::vector<std::string>& names);
Json listingJson(const CatalogueListing& l, const std::string& database);
Json exportedJson(const TextExport& e);
Json importedJson(const TextImport& i, const std::string& database);

// One object of the listing, with its models.
Json objectSummaryJson(const ObjectSummary& o);
// One image's entry of find: its label, its answers best first under
// "matches", and why it was not read when it was not. Callers that drew the matches add each
// match's "colour" and the entry's "picture" after these fields.
Json imageMatchesJson(const ImageMatches& image);

}  // namespace tavorin_tool

#endif
