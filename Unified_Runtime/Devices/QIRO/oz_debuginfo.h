// The kernel debug-information list, kept by the debug-information library.
#pragma once

// Owned by the debug-information library; the runtime only holds it.
struct OZELDbgList;

// NULL when the debug-information library is not available.
OZELDbgList* ozAllocDbgList();
void ozFreeDbgList(OZELDbgList* list);
