// Batch-group execution on the engines.
#pragma once

// The engine state of one batch group during one run, kept in _cl_global under the group's id.
// Empty until the engine sub-commands are built.
struct _batch_group_info {};

// The engine sub-commands of one batch, generated at its first run and reused. Empty until the
// engine sub-commands are built.
struct SubCmd {};
