// The Java bridge's process-wide state, shared by the native methods of
// SiftInterface (defined in SiftInterface.cpp).
#ifndef TAVORIN_JNI_SIFTINTERFACE_H
#define TAVORIN_JNI_SIFTINTERFACE_H

#include "knowledge/KnowledgeBase.h"
#include "service/SiftTavorin.h"

// The state that the native methods of the Java class SiftInterface share for
// the whole process. Every native method except cleanup creates the service
// when siftTavorin is null; cleanup deletes both and sets them back to null.
// Each native method holds the bridge's lock for its whole call, so Java
// threads take turns on these; other code in the process must leave them
// alone while Java may call.
extern SiftTavorin* siftTavorin;
// A spare knowledge base: no native method sets it; cleanup deletes it.
extern KnowledgeBase* kb;

// The native methods themselves are the extern "C" functions
// Java_SiftInterface_<method>; none lets a C++ exception reach the virtual
// machine. Each answers a failure with its failure encoding (the one-element
// array -1, the no-match array, -1 in a result slot, false, the empty string,
// or nothing) and prints the reason on standard error.

#endif
