// Makes sure the runtime's global state exists for tests of internal functions.
#pragma once

void ozTestEnsureRuntime();
