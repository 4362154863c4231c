// The SA payload with its proposal and transform payloads and their data attributes, between the
// wire and the engine's proposal lists: one C_SAParameters record per protocol of a proposal.
//
// An ISAKMP record keeps its authentication method in the description's mode word and its
// encryption algorithm, hash algorithm and key length in the three words after it; an IPsec
// record uses the description's own fields (mode, peer port, authentication algorithm, cipher as
// the ESP transform ID, cipher key length in bits, the compression algorithm for IPComp).
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/ike/saparameters.h"

// Lifetime flag bits of a record.
inline constexpr std::uint32_t SA_LIFETIME_KILOBYTES = 0x1;
inline constexpr std::uint32_t SA_LIFETIME_SECONDS = 0x4;


// Notify types the readers hand back for the caller to send.
inline constexpr std::int32_t NOTIFY_DOI_NOT_SUPPORTED = 2;
inline constexpr std::int32_t NOTIFY_SITUATION_NOT_SUPPORTED = 3;
inline constexpr std::int32_t NOTIFY_NO_PROPOSAL_CHOSEN = 14;

// The most proposals one SA payload may combine into, and the most protocols in one proposal:
// proposal payloads that share a number multiply, so a short message could otherwise describe
// more proposals than memory holds.
inline constexpr std::uint32_t kMaximumProposals = 256;
inline constexpr std::uint32_t kMaximumProtocolsPerProposal = 4;

// Record fields in their negotiation use.
std::uint32_t SAType(const C_SAParameters& record);
void SetSAType(C_SAParameters& record, std::uint32_t type);
std::uint32_t ISAKMPAuthenticationMethod(const C_SAParameters& record);
void SetISAKMPAuthenticationMethod(C_SAParameters& record, std::uint32_t value);
std::uint32_t ISAKMPEncryptionAlgorithm(const C_SAParameters& record);
void SetISAKMPEncryptionAlgorithm(C_SAParameters& record, std::uint32_t value);
std::uint32_t ISAKMPHashAlgorithm(const C_SAParameters& record);
void SetISAKMPHashAlgorithm(C_SAParameters& record, std::uint32_t value);
std::uint32_t ISAKMPKeyLength(const C_SAParameters& record);
void SetISAKMPKeyLength(C_SAParameters& record, std::uint32_t value);

// Writers: each appends to the message and returns -13 (logged) on a record it cannot write.
// spi: our 4-byte SPI for AH and ESP (none in phase 1); cpi: our 2-byte CPI for IPComp, sent in
// an SPI field of cpiSize (2 or 4) bytes; trailer: the private attribute that ends every phase-1
// transform for Contivity gateways.
StatusCode WriteSAPayload(const C_ProposalList& proposals, std::uint8_t nextPayload, const ByteArray& spi,
                          const ByteArray& cpi, std::uint32_t cpiSize, DynamicByteArray& message, bool trailer);
// The responder's SA payload: the chosen proposal with the peer's own proposal and transform
// numbers.
StatusCode WriteSAPayloadForProposal(const C_SAParametersList& chosen, std::uint8_t nextPayload, const ByteArray& spi,
                                     const ByteArray& cpi, DynamicByteArray& message);
StatusCode WriteProposalsAllTransforms(const C_ProposalList& proposals, const ByteArray& spi, DynamicByteArray& message,
                                       bool trailer);
StatusCode WriteProposalPerSA(const C_SAParametersList& proposal, std::uint32_t proposalNumber, bool lastProposal,
                              const ByteArray& spi, const ByteArray& cpi, std::uint32_t cpiSize,
                              DynamicByteArray& message);
StatusCode WriteChosenProposal(const C_SAParametersList& chosen, const ByteArray& spi, const ByteArray& cpi,
                               DynamicByteArray& message);
StatusCode WriteTransformPayload(const C_SAParameters& record, std::uint32_t transformNumber, bool last, bool trailer,
                                 DynamicByteArray& message);
StatusCode WriteISAKMPAttributes(const C_SAParameters& record, bool trailer, DynamicByteArray& message);
StatusCode WriteIPsecAttributes(const C_SAParameters& record, DynamicByteArray& message);
StatusCode WriteDataAttribute(std::uint16_t type, std::uint32_t value, DynamicByteArray& message);
StatusCode WriteVariableAttribute(std::uint16_t type, const ByteArray& value, DynamicByteArray& message);

// Readers. The notify type is set only on the failures that name one; a partly filled list is the
// caller's to discard.
StatusCode ParseSAPayload(const ByteArray& payload, C_ProposalList& proposals, std::int32_t& notifyType);
StatusCode ReadProposalPayloads(const ByteArray& chain, C_ProposalList& proposals, std::int32_t& notifyType);
StatusCode ReadTransformPayload(const ByteArray& transform, std::uint32_t protocol, const ByteArray& spi,
                                std::uint32_t proposalNumber, C_SAParameters& record, std::int32_t& notifyType);
StatusCode ReadISAKMPAttributes(const ByteArray& attributes, C_SAParameters& record);
StatusCode ReadIPsecAttributes(const ByteArray& attributes, C_SAParameters& record);
// One attribute at the start of the view: its type (top bit cleared), its value and its size.
StatusCode ReadDataAttribute(const ByteArray& view, std::uint16_t& type, std::uint32_t& value, std::uint32_t& size);
