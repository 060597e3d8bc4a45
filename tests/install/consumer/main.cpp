// Uses the installed headers and library: a knowledge base and a k-d tree.
#include <cstdio>
#include <vector>

#include "knowledge/KnowledgeBase.h"
#include "search/KDTree.h"

int main() {
  KnowledgeBase kb;
  if (kb.getParameter("probOfMatch") != 0.9 || kb.getParameter("errorThreshold") != 16.0) {
    std::printf("unexpected default parameters\n");
    return 1;
  }
  std::vector<keypoint*> keys;
  for (int i = 0; i < 50; ++i) {
    keypoint* k = new keypoint();
    k->desc.assign(128, 0.0);
    // Key i holds i in component i and zeros elsewhere, so key j lies at 289 + j * j from key 17,
    // and the closest other key is key 0 at 289.
    k->desc[i % 128] = i;
    keys.push_back(k);
  }
  KDTree tree(keys);
  keypoint query(-1);
  query.desc = keys[17]->desc;
  tree.getBestNKeypointMatch(query, 20, 3);
  // Exact comparison with zero works because the query's descriptor is a copy of key 17's.
  const bool found = query.bestMatches[0] == keys[17] && query.bestSqDists[0] == 0.0;
  std::printf("nearest keypoint %d at squared distance %g\n",
              query.bestMatches[0] ? query.bestMatches[0]->getID() : -1, query.bestSqDists[0]);
  // The message above reads an ID through bestMatches, so the keys are deleted only after it.
  for (keypoint* k : keys) delete k;
  return found ? 0 : 1;
}
