#ifndef TAVORIN_KNOWLEDGE_MATCHING_H
#define TAVORIN_KNOWLEDGE_MATCHING_H

// Internal to the knowledge base (not installed): the score of model matching,
// exposed so that it can be checked on its own.

// Probability that a fit with n inliers among m test keypoints is a true match,
// when each test keypoint falls on the model by accident with probability p:
// 0.01 / (h + 0.01), h the chance of n or more accidental hits (0 when n >= m).
// Binomial terms whose coefficient does not fit in a double are left out.
double probabilityOfMatch(double p, int m, int n);

#endif
