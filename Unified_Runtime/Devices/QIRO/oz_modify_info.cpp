// Modify information. The walk over the device command table is not built yet: no place is
// recorded and no DMA value is listed, so a run patches nothing and uses the recorded addresses.
#include "oz_modify_info.h"

void ozUpdateBatchModifyInfo(_rt_batch* batch) { (void)batch; }
