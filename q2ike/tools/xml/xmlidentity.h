// The XML form of identity values (import only): an identity element carries its kind in the
// attribute "ObjectType" and the kind's values in child elements. Used by the importers of IKE
// identities and unsigned-public-key credentials.
#pragma once

#include "q2ike/tools/xml/xmlimport.h"
#include "q2ike/util/identity.h"

// Builds the identity an element describes; a null node (the caller found no identity element)
// gives -5 with "ImportXML - node is NULL". A failure leaves the result empty.
void ImportXML(StatusCode& result, TRefPointer<C_Identity>& rpResult, const XMLNode* node);
