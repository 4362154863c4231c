// The importers of each kind of named object, called by ImportNamedObjectXML with the element of
// one object. Each reads its attributes and child elements in its kind's order, stops at the first
// failure, and hands a new object to the out pointer only on success.
#pragma once

#include "q2ike/tools/xml/xmlimport.h"

void ImportCredentialXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportCredentialManagementServiceXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject,
                                          const XMLNode& element);
void ImportIKEIdentityXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportFilterEntryXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportIPSecPolicyGroupXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportSAActionXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportSAConditionXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportSAProposalXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportSARuleXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportIKESARuleXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportIPSecSARuleXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportSATransformXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportIPProtocolEndpointXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
void ImportOtherInfoXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
