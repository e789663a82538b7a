// The runtime's lists are doubly linked, with head and tail: one way to take a node out.
#pragma once

// Unlinks node from list; the node itself is left to the caller.
template <typename List, typename Node>
inline void rtListUnlink(List* list, Node* node) {
  if (node->prev)
    node->prev->next = node->next;
  else
    list->head = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->tail = node->prev;
}
