// The graph optimizer object of a context.
#pragma once

void* ozCreateGOPT();
// Destroys the object *optimizer names; the caller clears its pointer.
void ozReleaseGOPT(void** optimizer);
