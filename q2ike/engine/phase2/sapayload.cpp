/*
 * Turns lists of security association records into the bytes of an ISAKMP SA payload and back.
 * Each payload writer reserves its header at the end of the message, appends the nested parts and
 * then lets FinishPayload fill in the length, so children must be complete before their parent. An
 * ISAKMP list becomes one proposal payload with many transforms, an IPsec list one payload per
 * record. The readers walk proposals, transforms and attributes in wire order, and ProposalReader
 * combines payloads of equal number into alternatives. A failed call may leave appended bytes or
 * finished proposals in the caller's output.
 */
#include "q2ike/engine/phase2/sapayload.h"

#include <cstring>

#include "mlib/log.h"
#include "q2ike/engine/isakmpmessage.h"

namespace {

// The key length word of an ISAKMP record sits where an IPsec record keeps its peer port.
constexpr std::size_t kISAKMPKeyLengthOffset = offsetof(SADescription, peer_port);

// Set in the type word, this bit marks the 4-byte form of an attribute, whose last two bytes are
// the value itself instead of a length.
constexpr std::uint16_t kAttributeFormatBasic = 0x8000;

// ISAKMP attribute types.
constexpr std::uint16_t ISAKMP_ATTR_ENCRYPTION = 1;
constexpr std::uint16_t ISAKMP_ATTR_HASH = 2;
constexpr std::uint16_t ISAKMP_ATTR_AUTHENTICATION = 3;
constexpr std::uint16_t ISAKMP_ATTR_GROUP = 4;
constexpr std::uint16_t ISAKMP_ATTR_LIFE_TYPE = 11;
constexpr std::uint16_t ISAKMP_ATTR_LIFE_DURATION = 12;
constexpr std::uint16_t ISAKMP_ATTR_KEY_LENGTH = 14;
// With the format bit and the value 0xFFFF this goes out as four FF bytes; ReadISAKMPAttributes
// accepts it and stores nothing.
constexpr std::uint16_t ISAKMP_ATTR_TRAILER = 32767;
// IPsec DOI attribute types.
constexpr std::uint16_t IPSEC_ATTR_LIFE_TYPE = 1;
constexpr std::uint16_t IPSEC_ATTR_LIFE_DURATION = 2;
constexpr std::uint16_t IPSEC_ATTR_GROUP = 3;
constexpr std::uint16_t IPSEC_ATTR_ENCAPSULATION = 4;
constexpr std::uint16_t IPSEC_ATTR_AUTHENTICATION = 5;
constexpr std::uint16_t IPSEC_ATTR_KEY_LENGTH = 6;
// ReadIPsecAttributes stores this as the peer port; WriteIPsecAttributes does not write it.
constexpr std::uint16_t IPSEC_ATTR_UDP_PORT = 32766;

constexpr std::uint32_t LIFE_TYPE_SECONDS = 1;
constexpr std::uint32_t LIFE_TYPE_KILOBYTES = 2;

StatusCode Grow(DynamicByteArray& message, std::uint32_t extra, std::uint32_t& offset) {
  // Callers get an offset and not a pointer, because a later growth may move the buffer; they ask
  // for Data() anew after growing.
  offset = message.Size();
  // Written as a subtraction so that the sum cannot wrap past 32 bits.
  if (extra > 0xFFFFFFFFu - offset) return MERR_TOO_LARGE;
  return message.SetSize(offset + extra, true);
}

// Writes a payload's generic header at the offset once its body is complete.
StatusCode FinishPayload(DynamicByteArray& message, std::uint32_t start, std::uint8_t nextPayload) {
  // Everything from start to the end of the message counts as this payload, header included, so
  // nothing that follows the payload may be appended yet. An 8-byte transform header with four
  // 4-byte attributes gives 24.
  const std::uint32_t length = message.Size() - start;
  if (length > 0xFFFF) {
    LogError(GetGlobalLog(), 0, "Payload of %d bytes is too long for its length field", static_cast<int>(length));
    return MERR_MALFORMED;
  }
  std::uint8_t* p = message.Data() + start;
  p[0] = nextPayload;
  p[1] = 0;
  WriteU16(p + 2, static_cast<std::uint16_t>(length));
  return MSUCCESS;
}

std::uint32_t LifetimeValue(std::uint64_t value) {
  // Records hold lifetimes in thousandths of the wire unit: 28800000 goes out as 28800. Results
  // beyond 32 bits are held at the largest value, where a plain cast would wrap to a shorter
  // lifetime.
  const std::uint64_t units = value / 1000;
  return units > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(units);
}

StatusCode WriteLifetimes(const C_SAParameters& record, std::uint16_t typeAttribute, std::uint16_t durationAttribute,
                          DynamicByteArray& message) {
  const SADescription& d = record.Description;
  StatusCode status = MSUCCESS;
  // The type goes out before its duration because ReadLifeDuration applies the last life type
  // read. For 86400 seconds the type takes 4 bytes and the duration 8, since 86400 is above
  // 0xFFFF.
  if ((d.hard_flags & SA_LIFETIME_SECONDS) != 0) {
    status = WriteDataAttribute(typeAttribute, LIFE_TYPE_SECONDS, message);
    if (status >= 0) status = WriteDataAttribute(durationAttribute, LifetimeValue(d.hard_time), message);
    if (status < 0) return status;
  }
  if ((d.hard_flags & SA_LIFETIME_KILOBYTES) != 0) {
    status = WriteDataAttribute(typeAttribute, LIFE_TYPE_KILOBYTES, message);
    if (status >= 0) status = WriteDataAttribute(durationAttribute, LifetimeValue(d.hard_bytes), message);
  }
  return status;
}

// The SPI field of a proposal payload: the 4-byte SPI, or for IPComp zeros with the CPI's two
// bytes at the end of a field of the given size.
StatusCode SPIField(std::uint32_t type, const ByteArray& spi, const ByteArray& cpi, std::uint32_t cpiSize,
                    std::uint8_t (&field)[16], std::uint32_t& size) {
  std::memset(field, 0, sizeof field);
  if (type == SA_TYPE_IPCOMP) {
    if (cpiSize != 2 && cpiSize != 4) {
      LogError(GetGlobalLog(), 0, "Invalid IPCOMP SPI Length expected 2 or 4 got %d", static_cast<int>(cpiSize));
      return MERR_MALFORMED;
    }
    size = cpiSize;
    const std::uint32_t n = cpi.Size() < 2 ? cpi.Size() : 2;
    // The CPI is aligned to the right in the zeroed field: bytes 12 34 become 00 00 12 34 when
    // cpiSize is 4 and fill the field when it is 2.
    if (n > 0) std::memcpy(field + cpiSize - n, cpi.Data(), n);
    return MSUCCESS;
  }
  // Up to 16 bytes are copied, room for the 8- and 16-byte SPIs that ReadProposal accepts for
  // ISAKMP. An empty SPI gives size 0 and a header without an SPI field.
  size = spi.Size() < sizeof field ? spi.Size() : sizeof field;
  if (size > 0) std::memcpy(field, spi.Data(), size);
  return MSUCCESS;
}

StatusCode WriteProposalHeader(DynamicByteArray& message, std::uint32_t& start, std::uint32_t number,
                               std::uint32_t protocol, const std::uint8_t* spi, std::uint32_t spiSize,
                               std::uint32_t transforms) {
  // The SPI is part of the header, so the transforms start at 8 + spiSize. The first four bytes
  // stay zero until FinishPayload fills them.
  StatusCode status = Grow(message, 8 + spiSize, start);
  if (status < 0) return status;
  std::uint8_t* p = message.Data() + start;
  std::memset(p, 0, 8);
  // Each field is one byte wide, so a number or count above 255 would lose its upper bits here;
  // WriteProposalsAllTransforms and WriteSAPayload refuse such values beforehand.
  p[4] = static_cast<std::uint8_t>(number);
  p[5] = static_cast<std::uint8_t>(protocol);
  p[6] = static_cast<std::uint8_t>(spiSize);
  p[7] = static_cast<std::uint8_t>(transforms);
  if (spiSize > 0) std::memcpy(p + 8, spi, spiSize);
  return MSUCCESS;
}

StatusCode WriteSAHeader(DynamicByteArray& message, std::uint32_t& start) {
  // Twelve bytes: the generic header, left zero for FinishPayload, then the DOI and the situation.
  // ParseSAPayload accepts no other values for these two than the ones written here.
  StatusCode status = Grow(message, 12, start);
  if (status < 0) return status;
  std::uint8_t* p = message.Data() + start;
  std::memset(p, 0, 4);
  WriteU32(p + 4, 1);  // IPsec DOI
  WriteU32(p + 8, 1);  // SIT_IDENTITY_ONLY
  return MSUCCESS;
}

}  // namespace

std::uint32_t SAType(const C_SAParameters& record) { return record.Description.index.sa_type; }
void SetSAType(C_SAParameters& record, std::uint32_t type) { record.Description.index.sa_type = type; }
// An ISAKMP record borrows fields of the IPsec record for its algorithms: mode holds the
// authentication method, dont_fragment_mode the encryption and peer_port_given the hash. The same
// field thus changes its meaning with the SA type, and code that reads one of them must look at
// SAType first.
std::uint32_t ISAKMPAuthenticationMethod(const C_SAParameters& record) { return record.Description.mode; }
void SetISAKMPAuthenticationMethod(C_SAParameters& record, std::uint32_t value) { record.Description.mode = value; }
std::uint32_t ISAKMPEncryptionAlgorithm(const C_SAParameters& record) { return record.Description.dont_fragment_mode; }
void SetISAKMPEncryptionAlgorithm(C_SAParameters& record, std::uint32_t value) {
  record.Description.dont_fragment_mode = value;
}
std::uint32_t ISAKMPHashAlgorithm(const C_SAParameters& record) { return record.Description.peer_port_given; }
void SetISAKMPHashAlgorithm(C_SAParameters& record, std::uint32_t value) { record.Description.peer_port_given = value; }
std::uint32_t ISAKMPKeyLength(const C_SAParameters& record) {
  std::uint32_t value;
  // Reads four bytes from where peer_port begins, the place where ReadIPsecAttributes puts a
  // 2-byte port. memcpy moves the word without reaching it through a pointer of another type.
  std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(&record.Description) + kISAKMPKeyLengthOffset, 4);
  return value;
}
void SetISAKMPKeyLength(C_SAParameters& record, std::uint32_t value) {
  std::memcpy(reinterpret_cast<std::uint8_t*>(&record.Description) + kISAKMPKeyLengthOffset, &value, 4);
}

StatusCode WriteDataAttribute(std::uint16_t type, std::uint32_t value, DynamicByteArray& message) {
  std::uint32_t start = 0;
  // Small values take the 4-byte form: type 6 with value 128 gives 80 06 00 80. Larger ones take
  // the 8-byte form with a length of 4: type 2 with value 86400 gives 00 02 00 04 00 01 51 80.
  if (value <= 0xFFFF) {
    StatusCode status = Grow(message, 4, start);
    if (status < 0) return status;
    WriteU16(message.Data() + start, static_cast<std::uint16_t>(type | kAttributeFormatBasic));
    WriteU16(message.Data() + start + 2, static_cast<std::uint16_t>(value));
    return MSUCCESS;
  }
  StatusCode status = Grow(message, 8, start);
  if (status < 0) return status;
  std::uint8_t* p = message.Data() + start;
  WriteU16(p, static_cast<std::uint16_t>(type & ~kAttributeFormatBasic));
  WriteU16(p + 2, 4);
  WriteU32(p + 4, value);
  return MSUCCESS;
}

StatusCode WriteVariableAttribute(std::uint16_t type, const ByteArray& value, DynamicByteArray& message) {
  // The length field has 16 bits, and testing first also keeps 4 + value.Size() from wrapping. The
  // long form is used here even for short values, and no padding follows the value.
  if (value.Size() > 0xFFFF) return MERR_MALFORMED;
  std::uint32_t start = 0;
  StatusCode status = Grow(message, 4 + value.Size(), start);
  if (status < 0) return status;
  std::uint8_t* p = message.Data() + start;
  WriteU16(p, static_cast<std::uint16_t>(type & ~kAttributeFormatBasic));
  WriteU16(p + 2, static_cast<std::uint16_t>(value.Size()));
  if (value.Size() > 0) std::memcpy(p + 4, value.Data(), value.Size());
  return MSUCCESS;
}

StatusCode WriteISAKMPAttributes(const C_SAParameters& record, bool trailer, DynamicByteArray& message) {
  const std::uint32_t encryption = ISAKMPEncryptionAlgorithm(record);
  StatusCode status = WriteDataAttribute(ISAKMP_ATTR_ENCRYPTION, encryption, message);
  // The key length has to follow the encryption attribute: on meeting AES, ReadISAKMPAttributes
  // sets 128 and would overwrite a length read earlier.
  if (status >= 0 && encryption == ISAKMP_ENCRYPTION_AES)
    status = WriteDataAttribute(ISAKMP_ATTR_KEY_LENGTH, ISAKMPKeyLength(record), message);
  if (status >= 0) status = WriteDataAttribute(ISAKMP_ATTR_HASH, ISAKMPHashAlgorithm(record), message);
  if (status >= 0) status = WriteDataAttribute(ISAKMP_ATTR_AUTHENTICATION, ISAKMPAuthenticationMethod(record), message);
  if (status >= 0 && record.HasGroupDescription != 0)
    status = WriteDataAttribute(ISAKMP_ATTR_GROUP, record.GroupDescription, message);
  if (status >= 0) status = WriteLifetimes(record, ISAKMP_ATTR_LIFE_TYPE, ISAKMP_ATTR_LIFE_DURATION, message);
  if (status >= 0 && trailer) status = WriteDataAttribute(ISAKMP_ATTR_TRAILER, 0xFFFF, message);
  return status;
}

StatusCode WriteIPsecAttributes(const C_SAParameters& record, DynamicByteArray& message) {
  const SADescription& d = record.Description;
  const std::uint32_t type = SAType(record);
  StatusCode status = WriteLifetimes(record, IPSEC_ATTR_LIFE_TYPE, IPSEC_ATTR_LIFE_DURATION, message);
  if (status >= 0 && record.HasGroupDescription != 0)
    status = WriteDataAttribute(IPSEC_ATTR_GROUP, record.GroupDescription, message);
  // Mode 0 means that none is set, so no attribute goes out for it.
  if (status >= 0 && d.mode != 0) status = WriteDataAttribute(IPSEC_ATTR_ENCAPSULATION, d.mode, message);
  if (status < 0) return status;
  if (type == SA_TYPE_AH || type == SA_TYPE_ESP) {
    const std::uint32_t algorithm = d.ipsec.authentication_algorithm;
    // Records number the algorithm one higher than the attribute does: 2, 3 and 4 go out as 1, 2
    // and 3, and ReadIPsecAttributes adds the 1 back for ESP. SA_AUTHENTICATION_NONE sends no
    // attribute, and other values are refused.
    if (algorithm >= 2 && algorithm <= 4) {
      status = WriteDataAttribute(IPSEC_ATTR_AUTHENTICATION, algorithm - 1, message);
    } else if (algorithm != SA_AUTHENTICATION_NONE) {
      LogError(GetGlobalLog(), 0, "Unsupported IPSec HASH Algorithm option %d", static_cast<int>(algorithm));
      return MERR_MALFORMED;
    }
  }
  // ReadTransformPayload assumes 128 bits when this attribute is missing, so a key of 192 or 256
  // bits depends on it being sent.
  if (status >= 0 && type == SA_TYPE_ESP && d.ipsec.cipher == ESP_TRANSFORM_AES)
    status = WriteDataAttribute(IPSEC_ATTR_KEY_LENGTH, d.ipsec.cipher_key_length, message);
  return status;
}

StatusCode WriteTransformPayload(const C_SAParameters& record, std::uint32_t transformNumber, bool last, bool trailer,
                                 DynamicByteArray& message) {
  const std::uint32_t type = SAType(record);
  // For the IPsec types the transform ID names the algorithm itself; for ISAKMP it is fixed, and
  // the algorithms travel as attributes.
  std::uint32_t transformId = 0;
  switch (type) {
    case SA_TYPE_ISAKMP: transformId = 1; break;  // KEY_IKE
    case SA_TYPE_AH: transformId = record.Description.ipsec.authentication_algorithm; break;
    case SA_TYPE_ESP: transformId = record.Description.ipsec.cipher; break;
    case SA_TYPE_IPCOMP: transformId = record.Description.compression_info.algorithm; break;
    default:
      LogError(GetGlobalLog(), 0, "Can not marshal attributes for SA Type = %d", static_cast<int>(type));
      return MERR_MALFORMED;
  }
  std::uint32_t start = 0;
  StatusCode status = Grow(message, 8, start);
  if (status < 0) return status;
  std::uint8_t* p = message.Data() + start;
  std::memset(p, 0, 8);
  p[4] = static_cast<std::uint8_t>(transformNumber);
  p[5] = static_cast<std::uint8_t>(transformId);
  status = type == SA_TYPE_ISAKMP ? WriteISAKMPAttributes(record, trailer, message) : WriteIPsecAttributes(record, message);
  if (status < 0) return status;
  // The flag last ends the chain of transforms inside one proposal payload; the chain of proposal
  // payloads is ended separately by the callers.
  return FinishPayload(message, start, last ? NEXT_PAYLOAD_NONE : NEXT_PAYLOAD_TRANSFORM);
}

StatusCode WriteProposalsAllTransforms(const C_ProposalList& proposals, const ByteArray& spi, DynamicByteArray& message,
                                       bool trailer) {
  // Records are counted over all lists beforehand, because the proposal header holds the number of
  // transforms and the final transform must be known to end the chain. The limit of 255 comes from
  // the one-byte count and the one-byte transform numbers.
  std::uint32_t records = 0;
  std::uint32_t firstType = 0;
  for (auto it = proposals.Begin(); it; ++it)
    for (auto r = it->Begin(); r; ++r) {
      if (records == 0) firstType = SAType(*r);
      ++records;
    }
  if (records == 0) {
    LogError(GetGlobalLog(), 0, "Proposal has no transforms - can not create Proposal Payload");
    return MERR_MALFORMED;
  }
  if (records > 255) {
    LogError(GetGlobalLog(), 0, "Proposal has %d transforms - can not create Proposal Payload", static_cast<int>(records));
    return MERR_MALFORMED;
  }
  std::uint8_t field[16];
  std::uint32_t spiSize = 0;
  // One proposal payload names one protocol and one SPI, so the first record's type stands for all
  // records.
  SPIField(firstType, spi, ConstByteArray(), 0, field, spiSize);
  std::uint32_t start = 0;
  StatusCode status = WriteProposalHeader(message, start, 1, firstType, field, spiSize, records);
  if (status < 0) return status;
  std::uint32_t number = 0;
  for (auto it = proposals.Begin(); it; ++it)
    for (auto r = it->Begin(); r; ++r) {
      // Numbers run on across the lists: two proposals of one record each become transforms 1 and
      // 2 of the same payload, alternatives from which the peer takes one.
      ++number;
      status = WriteTransformPayload(*r, number, number == records, trailer, message);
      if (status < 0) return status;
    }
  return FinishPayload(message, start, NEXT_PAYLOAD_NONE);
}

StatusCode WriteProposalPerSA(const C_SAParametersList& proposal, std::uint32_t proposalNumber, bool lastProposal,
                              const ByteArray& spi, const ByteArray& cpi, std::uint32_t cpiSize,
                              DynamicByteArray& message) {
  const std::uint32_t count = proposal.Count();
  if (count == 0) {
    LogError(GetGlobalLog(), 0, "Proposal has no tranforms - can not create Proposal Payload");
    return MERR_MALFORMED;
  }
  std::uint32_t index = 0;
  // The payloads of one proposal share its number, which tells the peer to take them together, and
  // each carries a single transform. For proposal 1 with AH and ESP and proposal 2 with ESP, the
  // numbers are 1, 1, 2, and the third payload alone ends the chain.
  for (auto r = proposal.Begin(); r; ++r) {
    ++index;
    std::uint8_t field[16];
    std::uint32_t spiSize = 0;
    StatusCode status = SPIField(SAType(*r), spi, cpi, cpiSize, field, spiSize);
    if (status < 0) return status;
    std::uint32_t start = 0;
    status = WriteProposalHeader(message, start, proposalNumber, SAType(*r), field, spiSize, 1);
    if (status >= 0) status = WriteTransformPayload(*r, 1, true, false, message);
    if (status >= 0)
      status = FinishPayload(message, start, lastProposal && index == count ? NEXT_PAYLOAD_NONE : NEXT_PAYLOAD_PROPOSAL);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

StatusCode WriteChosenProposal(const C_SAParametersList& chosen, const ByteArray& spi, const ByteArray& cpi,
                               DynamicByteArray& message) {
  const std::uint32_t count = chosen.Count();
  std::uint32_t index = 0;
  for (auto r = chosen.Begin(); r; ++r) {
    ++index;
    std::uint8_t field[16];
    std::uint32_t spiSize = 0;
    // The size of the CPI field and the proposal and transform numbers come from the record, where
    // ReadTransformPayload stores what the peer sent, so the answer can repeat the peer's own
    // numbering. An empty list writes nothing and succeeds.
    StatusCode status = SPIField(SAType(*r), spi, cpi, r->SPISize, field, spiSize);
    if (status < 0) return status;
    std::uint32_t start = 0;
    status = WriteProposalHeader(message, start, static_cast<std::uint32_t>(r->ProposalNumber), SAType(*r), field,
                                 spiSize, 1);
    if (status >= 0) status = WriteTransformPayload(*r, static_cast<std::uint32_t>(r->TransformNumber), true, false, message);
    if (status >= 0) status = FinishPayload(message, start, index == count ? NEXT_PAYLOAD_NONE : NEXT_PAYLOAD_PROPOSAL);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

StatusCode WriteSAPayload(const C_ProposalList& proposals, std::uint8_t nextPayload, const ByteArray& spi,
                          const ByteArray& cpi, std::uint32_t cpiSize, DynamicByteArray& message, bool trailer) {
  std::uint32_t start = 0;
  StatusCode status = WriteSAHeader(message, start);
  if (status < 0) return status;
  if (proposals.IsEmpty()) {
    LogError(GetGlobalLog(), 0, "Proposal List has no proposals - can not create SA Payload");
    return MERR_MALFORMED;
  }
  auto first = proposals.Begin();
  // The first record decides the form of the whole list. The IsEmpty test keeps Begin() of an
  // empty proposal from being dereferenced; such a proposal goes on to WriteProposalPerSA, which
  // refuses it.
  if (!first->IsEmpty() && SAType(*first->Begin()) == SA_TYPE_ISAKMP) {
    status = WriteProposalsAllTransforms(proposals, spi, message, trailer);
  } else {
    const std::uint32_t count = proposals.Count();
    std::uint32_t number = 0;
    for (auto it = proposals.Begin(); it && status >= 0; ++it) {
      ++number;
      // The number is one byte on the wire, so the 256th proposal is refused instead of going out
      // as number 0.
      if (number > 255) {
        LogError(GetGlobalLog(), 0, "Proposal List has %d proposals - can not create SA Payload", static_cast<int>(count));
        return MERR_MALFORMED;
      }
      status = WriteProposalPerSA(*it, number, number == count, spi, cpi, cpiSize, message);
    }
  }
  if (status < 0) return status;
  // Done last because the length covers all proposals. nextPayload names the payload that the
  // caller appends after this one.
  return FinishPayload(message, start, nextPayload);
}

StatusCode WriteSAPayloadForProposal(const C_SAParametersList& chosen, std::uint8_t nextPayload, const ByteArray& spi,
                                     const ByteArray& cpi, DynamicByteArray& message) {
  std::uint32_t start = 0;
  StatusCode status = WriteSAHeader(message, start);
  // Unlike WriteSAPayload, this path counts no numbers of its own and uses those in the records.
  if (status >= 0) status = WriteChosenProposal(chosen, spi, cpi, message);
  if (status < 0) return status;
  return FinishPayload(message, start, nextPayload);
}

// ---- Readers ----

StatusCode ReadDataAttribute(const ByteArray& view, std::uint16_t& type, std::uint32_t& value, std::uint32_t& size) {
  // The view may run on past the attribute. On success size gives the bytes taken up, at least 4,
  // by which the caller steps to the next one.
  const std::uint32_t left = view.Size();
  if (left < 4) {
    LogError(GetGlobalLog(), 0, "Invalid Attribute Payload Length was %d min=%d", static_cast<int>(left), 4);
    return MERR_MALFORMED;
  }
  const std::uint8_t* p = view.Data();
  const std::uint16_t raw = ReadU16(p);
  type = static_cast<std::uint16_t>(raw & ~kAttributeFormatBasic);
  if ((raw & kAttributeFormatBasic) != 0) {
    // The second word is the value itself here: 80 06 00 80 gives type 6 and value 128.
    value = ReadU16(p + 2);
    size = 4;
    return MSUCCESS;
  }
  const std::uint32_t length = ReadU16(p + 2);
  // The length comes from 16 bits, so 4 + length cannot wrap.
  if (left < 4 + length) {
    LogError(GetGlobalLog(), 0, "Invalid Attribute Payload Length was %d min=%d", static_cast<int>(left),
             static_cast<int>(4 + length));
    return MERR_MALFORMED;
  }
  if (length != 1 && length != 2 && length != 4) {
    LogError(GetGlobalLog(), 0, "Unsupported Attribute length %d", static_cast<int>(length));
    return MERR_MALFORMED;
  }
  value = 0;
  // Bytes come most significant first: 00 01 51 80 gives 86400. The length test above keeps the
  // value within 32 bits.
  for (std::uint32_t i = 0; i < length; ++i) value = (value << 8) | p[4 + i];
  size = 4 + length;
  return MSUCCESS;
}

namespace {

StatusCode ReadLifeDuration(C_SAParameters& record, std::uint32_t& lifeType, std::uint32_t value) {
  SADescription& d = record.Description;
  // A lifeType of 0 means that no type is pending, so a duration that arrives before its type is
  // refused.
  if (lifeType == LIFE_TYPE_SECONDS) {
    // Widened before multiplying, since in 32 bits the product would overflow from 4294968 seconds
    // on. LifetimeValue divides by the same 1000 when writing.
    d.hard_time = std::uint64_t{value} * 1000;
    d.hard_flags |= SA_LIFETIME_SECONDS;
  } else if (lifeType == LIFE_TYPE_KILOBYTES) {
    d.hard_bytes = std::uint64_t{value} * 1000;
    d.hard_flags |= SA_LIFETIME_KILOBYTES;
  } else {
    LogError(GetGlobalLog(), 0, "Unsupported LifeType option %d", static_cast<int>(lifeType));
    return MERR_MALFORMED;
  }
  // The type is used up, so a second duration needs a type attribute of its own.
  lifeType = 0;
  return MSUCCESS;
}

// Hands the attributes to store in wire order and stops at the first failure. The order matters to
// the callers, whose life types and key lengths depend on what came before. An empty view succeeds
// without a call; one to three bytes left at the end fail in ReadDataAttribute.
template <class Store>
StatusCode WalkAttributes(const ByteArray& attributes, Store store) {
  std::uint32_t position = 0;
  while (position < attributes.Size()) {
    std::uint16_t type = 0;
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    StatusCode status =
        ReadDataAttribute(ConstByteArray(attributes.Data() + position, attributes.Size() - position), type, value, size);
    if (status < 0) return status;
    status = store(type, value);
    if (status < 0) return status;
    position += size;
  }
  return MSUCCESS;
}

}  // namespace

StatusCode ReadISAKMPAttributes(const ByteArray& attributes, C_SAParameters& record) {
  std::uint32_t lifeType = 0;
  return WalkAttributes(attributes, [&](std::uint16_t type, std::uint32_t value) -> StatusCode {
    switch (type) {
      case ISAKMP_ATTR_ENCRYPTION:
        SetISAKMPEncryptionAlgorithm(record, value);
        // Default for a peer that leaves out the key length; a key length attribute that follows
        // replaces it.
        if (value == ISAKMP_ENCRYPTION_AES) SetISAKMPKeyLength(record, 128);
        return MSUCCESS;
      case ISAKMP_ATTR_KEY_LENGTH: SetISAKMPKeyLength(record, value); return MSUCCESS;
      case ISAKMP_ATTR_HASH: SetISAKMPHashAlgorithm(record, value); return MSUCCESS;
      case ISAKMP_ATTR_AUTHENTICATION: SetISAKMPAuthenticationMethod(record, value); return MSUCCESS;
      case ISAKMP_ATTR_GROUP:
        record.GroupDescription = value;
        record.HasGroupDescription = 1;
        return MSUCCESS;
      case ISAKMP_ATTR_LIFE_TYPE: lifeType = value; return MSUCCESS;
      case ISAKMP_ATTR_LIFE_DURATION: return ReadLifeDuration(record, lifeType, value);
      case ISAKMP_ATTR_TRAILER: return MSUCCESS;
      // An unknown attribute fails the whole SA payload, not just this transform, because the
      // status is passed up through the enclosing walks.
      default:
        LogError(GetGlobalLog(), 0, "Unsupported ISAKMP Attribute type option %d", static_cast<int>(type));
        return MERR_MALFORMED;
    }
  });
}

StatusCode ReadIPsecAttributes(const ByteArray& attributes, C_SAParameters& record) {
  SADescription& d = record.Description;
  std::uint32_t lifeType = 0;
  // Cleared so that a group left in a reused record is not taken for one the peer sent.
  record.HasGroupDescription = 0;
  return WalkAttributes(attributes, [&](std::uint16_t type, std::uint32_t value) -> StatusCode {
    switch (type) {
      case IPSEC_ATTR_LIFE_TYPE: lifeType = value; return MSUCCESS;
      case IPSEC_ATTR_LIFE_DURATION: return ReadLifeDuration(record, lifeType, value);
      case IPSEC_ATTR_GROUP:
        record.GroupDescription = value;
        record.HasGroupDescription = 1;
        return MSUCCESS;
      case IPSEC_ATTR_ENCAPSULATION: d.mode = value; return MSUCCESS;
      case IPSEC_ATTR_AUTHENTICATION:
        if (SAType(record) != SA_TYPE_ESP) return MSUCCESS;  // AH names its algorithm in the transform ID
        // The accepted values 1 to 3 are stored as 2 to 4, the numbering that AH records get from
        // their transform ID.
        if (value < 1 || value > 3) {
          LogError(GetGlobalLog(), 0, "Unsupported IPSec ESP HASH Algorithm option %d", static_cast<int>(value));
          return MERR_MALFORMED;
        }
        d.ipsec.authentication_algorithm = value + 1;
        return MSUCCESS;
      case IPSEC_ATTR_KEY_LENGTH: d.ipsec.cipher_key_length = value; return MSUCCESS;
      case IPSEC_ATTR_UDP_PORT: {
        // The two bytes come exchanged: 0x94 0x11 is port 4500. Kept in network byte order.
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
        // The value 0x9411 gives the bytes 11 94, which in network order read 0x1194, or 4500.
        // Copying bytes makes the result independent of the host's byte order.
        std::memcpy(&d.peer_port, bytes, 2);
        // TakeUDPEncapsulationPort looks for exactly this 1 before it copies the port.
        d.peer_port_given = 1;
        return MSUCCESS;
      }
      default:
        LogError(GetGlobalLog(), 0, "Unsupported IPSec Attribute type option %d", static_cast<int>(type));
        return MERR_MALFORMED;
    }
  });
}

StatusCode ReadTransformPayload(const ByteArray& transform, std::uint32_t protocol, const ByteArray& spi,
                                std::uint32_t proposalNumber, C_SAParameters& record, std::int32_t& notifyType) {
  if (transform.Size() < 8) {
    LogError(GetGlobalLog(), 0, "Invalid Transform length %d min=%d", static_cast<int>(transform.Size()), 8);
    return MERR_MALFORMED;
  }
  record = C_SAParameters();
  SADescription& d = record.Description;
  const std::uint8_t* p = transform.Data();
  SetSAType(record, protocol);
  record.ProposalNumber = static_cast<std::int32_t>(proposalNumber);
  record.TransformNumber = p[4];
  // Kept for the answer: WriteChosenProposal uses it as the size of the IPComp CPI field.
  record.SPISize = spi.Size();
  const std::uint32_t transformId = p[5];
  const ConstByteArray attributes(p + 8, transform.Size() - 8);
  StatusCode status = MSUCCESS;
  auto copySPI = [&]() {
    std::uint8_t field[4] = {};
    const std::uint32_t n = spi.Size() < 4 ? spi.Size() : 4;
    // Takes the last four bytes at most and aligns them to the right: a 2-byte CPI 12 34 gives 00
    // 00 12 34, the same as a 4-byte field with leading zeros, so both sizes lead to one SPI
    // value.
    if (n > 0) std::memcpy(field + 4 - n, spi.Data() + spi.Size() - n, n);
    std::memcpy(&d.index.spi, field, 4);
  };
  switch (protocol) {
    case SA_TYPE_ISAKMP: status = ReadISAKMPAttributes(attributes, record); break;
    case SA_TYPE_AH:
      // For AH the transform ID is the algorithm, and an authentication attribute does not change
      // it.
      d.ipsec.authentication_algorithm = transformId;
      status = ReadIPsecAttributes(attributes, record);
      copySPI();
      break;
    case SA_TYPE_ESP:
      // These defaults must be set before the attributes are read: ESP without an authentication
      // attribute stays at SA_AUTHENTICATION_NONE, and AES without a key length attribute stays at
      // 128.
      d.ipsec.authentication_algorithm = SA_AUTHENTICATION_NONE;
      d.ipsec.cipher = transformId;
      if (transformId == ESP_TRANSFORM_AES) d.ipsec.cipher_key_length = 128;
      status = ReadIPsecAttributes(attributes, record);
      copySPI();
      break;
    case SA_TYPE_IPCOMP:
      d.compression_info.algorithm = transformId;
      status = ReadIPsecAttributes(attributes, record);
      copySPI();
      break;
    default:
      LogError(GetGlobalLog(), 0, "Invalid SA Type %d", static_cast<int>(protocol));
      return MERR_MALFORMED;
  }
  if (status < 0) return status;
  // Tested after the attributes, since one of them may have replaced the default of 128. A bad
  // size ends the parse of the whole payload, even if other transforms would be acceptable.
  if (protocol == SA_TYPE_ESP && transformId == ESP_TRANSFORM_AES) {
    const std::uint32_t bits = d.ipsec.cipher_key_length;
    if (bits != 128 && bits != 192 && bits != 256) {
      LogError(GetGlobalLog(), 0, "Invalid AES Key size of %d bits received", static_cast<int>(bits));
      notifyType = NOTIFY_NO_PROPOSAL_CHOSEN;
      return MERR_MALFORMED;
    }
  }
  return MSUCCESS;
}

namespace {

// A chain of payloads inside a parent: the first is taken as the expected type, each next one is
// named by the one before, and the walk ends at next payload 0 or at the parent's end.
template <class Visit>
StatusCode WalkChain(const ByteArray& chain, std::uint8_t expected, const char* expectedName, Visit visit) {
  std::uint32_t position = 0;
  std::uint8_t type = expected;
  while (true) {
    // An empty chain ends here at once and is a success without a visit.
    if (position >= chain.Size()) break;
    const ConstByteArray rest(chain.Data() + position, chain.Size() - position);
    std::uint32_t length = 0;
    // The loop relies on a length above zero and within rest: it cuts the view for visit and moves
    // position on.
    StatusCode status = CheckPayloadHeader(rest, length);
    if (status < 0) return status;
    // A payload of another type is skipped, not refused. Its own next payload byte is still
    // followed, so the walk can come back to the expected type.
    if (type != expected) {
      LogWarning(GetGlobalLog(), 0, "Expected a payload type of %s but got %d. Ignoring Payload", expectedName,
                 static_cast<int>(type));
    } else {
      status = visit(ConstByteArray(rest.Data(), length));
      if (status < 0) return status;
    }
    type = rest.Data()[0];
    position += length;
    if (type == NEXT_PAYLOAD_NONE) break;
  }
  return MSUCCESS;
}

// Sets the notify type together with the error. Failures that return MERR_MALFORMED directly leave
// notifyType as it was, so the caller should give it a value before parsing.
StatusCode Fail(std::int32_t& notifyType, std::int32_t notify) {
  notifyType = notify;
  return MERR_MALFORMED;
}

// The reading state of one SA payload: proposals of earlier numbers are final; those of the
// current number may still be combined with the protocols of the next payload of that number.
struct ProposalReader {
  // Both references are the caller's own objects, filled while the reader runs.
  C_ProposalList& finished;
  std::int32_t& notifyType;
  // One list holds the combinations for the number being read, at index current; the other takes
  // the results of the next round, since a list cannot be walked and rebuilt at the same time.
  C_ProposalList groups[2];
  int current = 0;
  // False until the first proposal payload, which may therefore carry any number.
  bool havePrevious = false;
  std::uint32_t previous = 0;

  StatusCode Flush() {
    // Runs when the number changes and once after the last payload. Before that the group must
    // stay out of finished, because another payload of the same number would replace its proposals
    // with longer ones.
    for (auto it = groups[current].Begin(); it; ++it) {
      StatusCode status = MSUCCESS;
      finished.Append(status, *it);
      if (status < 0) return status;
    }
    groups[current].RemoveAll();
    return MSUCCESS;
  }

  StatusCode ReadTransforms(const ByteArray& transforms, std::uint32_t protocol, const ByteArray& spi,
                            std::uint32_t number, bool sameNumber) {
    // Count first: the combined list's size is known before anything is allocated.
    std::uint64_t transformCount = 0;
    StatusCode status = WalkChain(transforms, NEXT_PAYLOAD_TRANSFORM, "TRANSFORM", [&](const ByteArray&) {
      ++transformCount;
      return StatusCode(MSUCCESS);
    });
    if (status < 0) return status;
    C_ProposalList& group = groups[current];
    // For a repeated number the group is multiplied; for a new one it is flushed and the
    // transforms start another. With 2 finished, 3 in the group and 4 transforms, the same number
    // gives 2 + 3 * 4 = 14, a new one 2 + 3 + 4 = 9. The limit is needed because each further
    // payload of a number multiplies again, and the 64-bit product cannot wrap.
    const std::uint64_t before = finished.Count() + (sameNumber ? 0 : group.Count());
    const std::uint64_t combined = sameNumber ? std::uint64_t{group.Count()} * transformCount : transformCount;
    if (before + combined > kMaximumProposals) {
      LogError(GetGlobalLog(), 0, "SA Payload combines into more than %d proposals", static_cast<int>(kMaximumProposals));
      return Fail(notifyType, NOTIFY_NO_PROPOSAL_CHOSEN);
    }
    // Each payload of a number adds one record to each proposal of the group, so the first
    // proposal's count holds for the others too.
    if (sameNumber && !group.IsEmpty() && group.Begin()->Count() >= kMaximumProtocolsPerProposal) {
      LogError(GetGlobalLog(), 0, "Proposal %d combines more than %d protocols", static_cast<int>(number),
               static_cast<int>(kMaximumProtocolsPerProposal));
      return Fail(notifyType, NOTIFY_NO_PROPOSAL_CHOSEN);
    }
    if (!sameNumber) {
      // Has to come before target.RemoveAll(): for a new number target is the group itself, and
      // its proposals would be lost.
      status = Flush();
      if (status < 0) return status;
    }
    // A repeated number needs the second list, because the group is still being walked while the
    // results are appended.
    C_ProposalList& target = sameNumber ? groups[1 - current] : group;
    target.RemoveAll();
    status = WalkChain(transforms, NEXT_PAYLOAD_TRANSFORM, "TRANSFORM", [&](const ByteArray& transform) {
      C_SAParameters record;
      StatusCode result = ReadTransformPayload(transform, protocol, spi, number, record, notifyType);
      if (result < 0) return result;
      if (!sameNumber) {
        C_SAParametersList proposal;
        proposal.Append(result, record);
        if (result >= 0) target.Append(result, proposal);
        return result;
      }
      // Each new transform is joined to each combination so far: E1, E2 in the group and
      // transforms C1, C2 give E1+C1, E2+C1, E1+C2, E2+C2. The order counts, since
      // FindMatchingProposal returns the first match. An empty group yields nothing, so a payload
      // without transforms leaves its number without proposals.
      for (auto it = group.Begin(); it; ++it) {
        C_SAParametersList proposal;
        result = proposal.Assign(*it);
        if (result >= 0) proposal.Append(result, record);
        if (result >= 0) target.Append(result, proposal);
        if (result < 0) return result;
      }
      return StatusCode(MSUCCESS);
    });
    if (status < 0) return status;
    if (sameNumber) {
      // The list just built becomes the group, and the old one is emptied for the next round.
      group.RemoveAll();
      current = 1 - current;
    }
    return MSUCCESS;
  }

  StatusCode ReadProposal(const ByteArray& proposal) {
    const std::uint32_t size = proposal.Size();
    if (size < 8) {
      LogError(GetGlobalLog(), 0, "Invalid Proposal Payload Length was %d min=%d", static_cast<int>(size), 8);
      return MERR_MALFORMED;
    }
    const std::uint8_t* p = proposal.Data();
    // The byte at p[7], the transform count the peer states, is not used; the chain of transforms
    // itself tells how many there are.
    const std::uint32_t number = p[4];
    const std::uint32_t protocol = p[5];
    const std::uint32_t spiSize = p[6];
    if (protocol < SA_TYPE_ISAKMP || protocol > SA_TYPE_IPCOMP) {
      LogError(GetGlobalLog(), 0, "Invalid Proposal SA Type (protocol id) got %d", static_cast<int>(protocol));
      return MERR_MALFORMED;
    }
    if (protocol == SA_TYPE_ISAKMP && spiSize != 0 && spiSize != 8 && spiSize != 16) {
      LogError(GetGlobalLog(), 0, "Invalid ISAKMP SPI Length expected 0, 8 or 16 got %d", static_cast<int>(spiSize));
      return Fail(notifyType, NOTIFY_SITUATION_NOT_SUPPORTED);
    }
    if (protocol == SA_TYPE_IPCOMP && spiSize != 2 && spiSize != 4) {
      LogError(GetGlobalLog(), 0, "Invalid IPCOMP SPI Length expected 2 or 4 got %d", static_cast<int>(spiSize));
      return Fail(notifyType, NOTIFY_SITUATION_NOT_SUPPORTED);
    }
    if ((protocol == SA_TYPE_AH || protocol == SA_TYPE_ESP) && spiSize != 4) {
      LogError(GetGlobalLog(), 0, "Invalid AH/ESP SPI Length expected 4 got %d", static_cast<int>(spiSize));
      return Fail(notifyType, NOTIFY_SITUATION_NOT_SUPPORTED);
    }
    // The lengths accepted above keep spiSize at 16 or less. Without this test the subtraction in
    // the call below could wrap to a huge size.
    if (size < 8 + spiSize) {
      LogError(GetGlobalLog(), 0, "Invalid Proposal Length Type got %d min=%d", static_cast<int>(size),
               static_cast<int>(8 + spiSize));
      return MERR_MALFORMED;
    }
    // Numbers may repeat or rise by one: 1, 1, 2 passes, while 1, 3 and 2, 1 are refused. Equal
    // numbers thus come one after another, which lets the reader keep a single open group.
    if (havePrevious && number != previous && number != previous + 1) {
      LogError(GetGlobalLog(), 0, "Proposal Numbers not Monotonic wanted %d got=%d", static_cast<int>(previous + 1),
               static_cast<int>(number));
      return MERR_MALFORMED;
    }
    // Must be worked out before previous is overwritten.
    const bool sameNumber = havePrevious && number == previous;
    havePrevious = true;
    previous = number;
    return ReadTransforms(ConstByteArray(p + 8 + spiSize, size - 8 - spiSize), protocol, ConstByteArray(p + 8, spiSize),
                          number, sameNumber);
  }
};

}  // namespace

StatusCode ReadProposalPayloads(const ByteArray& chain, C_ProposalList& proposals, std::int32_t& notifyType) {
  // The initializers follow the order of the members in ProposalReader, so moving a member there
  // means changing this line.
  ProposalReader reader{proposals, notifyType, {}, 0, false, 0};
  StatusCode status = WalkChain(chain, NEXT_PAYLOAD_PROPOSAL, "PROPOSAL",
                                [&](const ByteArray& proposal) { return reader.ReadProposal(proposal); });
  if (status < 0) return status;
  // The last number has no successor to trigger Flush, so its proposals are handed over here.
  // After a failed walk they are not, though those of earlier numbers may already be in the
  // caller's list.
  return reader.Flush();
}

StatusCode ParseSAPayload(const ByteArray& payload, C_ProposalList& proposals, std::int32_t& notifyType) {
  // Twelve bytes are the generic header, the DOI and the situation. The view must end where the
  // payload ends, because the length in the payload's own header is not read here.
  if (payload.Size() < 12) {
    LogError(GetGlobalLog(), 0, "Invalid SAPayload length %d min=%d", static_cast<int>(payload.Size()), 12);
    return MERR_MALFORMED;
  }
  const std::uint8_t* p = payload.Data();
  const std::uint32_t doi = ReadU32(p + 4);
  const std::uint32_t situation = ReadU32(p + 8);
  // The DOI defines what the situation means, so it is tested first.
  if (doi != 1) {
    LogError(GetGlobalLog(), 0, "DOI unsuppored %d", static_cast<int>(doi));
    return Fail(notifyType, NOTIFY_DOI_NOT_SUPPORTED);
  }
  if (situation != 1) {
    LogError(GetGlobalLog(), 0, "Situation unsuppored %X", static_cast<unsigned>(situation));
    return Fail(notifyType, NOTIFY_SITUATION_NOT_SUPPORTED);
  }
  return ReadProposalPayloads(ConstByteArray(p + 12, payload.Size() - 12), proposals, notifyType);
}
