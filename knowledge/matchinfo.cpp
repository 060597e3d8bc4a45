// The outcome record of KnowledgeBase::learn.

#include "knowledge/matchinfo.h"

matchInfo::matchInfo()
    : resultModel(nullptr), matchedModel(nullptr), resultObject(nullptr), matchedObject(nullptr) {}
