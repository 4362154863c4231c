// What the linked containers share: giving back a whole chain of nodes.
#pragma once

// Empties the list (head and tail become null) and deletes its nodes from the head, each node's
// destructor releasing what it holds.
template <class Node>
void DeleteNodeChain(Node*& head, Node*& tail) {
  Node* node = head;
  head = tail = nullptr;
  while (node != nullptr) {
    Node* next = node->m_pNext;
    delete node;
    node = next;
  }
}
