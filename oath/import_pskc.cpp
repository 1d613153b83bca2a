#include "oath/import_pskc.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlstring.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "oath/secret_codecs.h"
#include "src/primitives/secure.h"
#include "store/token_id.h"

namespace quorvin::oath {
namespace {

constexpr char kFormat[] = "pskc";
constexpr char kPskc[] = "urn:ietf:params:xml:ns:keyprov:pskc";
constexpr char kDsig[] = "http://www.w3.org/2000/09/xmldsig#";
constexpr char kXenc[] = "http://www.w3.org/2001/04/xmlenc#";
constexpr char kAes128Cbc[] = "http://www.w3.org/2001/04/xmlenc#aes128-cbc";
constexpr char kHmacSha1[] = "http://www.w3.org/2000/09/xmldsig#hmac-sha1";
constexpr char kHotpAlgorithm[] = "urn:ietf:params:xml:ns:keyprov:pskc:hotp";
constexpr char kTotpAlgorithm[] = "urn:ietf:params:xml:ns:keyprov:pskc:totp";
constexpr char kPinAlgorithm[] = "urn:ietf:params:xml:ns:keyprov:pskc:pin";
// Encrypted values are at most a secret and a block of padding, with the IV.
constexpr std::size_t kMaxEncryptedSize = 16 + kMaxSecretSize + 16;

// The document's text holds the secrets' values: it is wiped before the
// library frees it.
void wipeText(xmlNode* node) {
  for (; node != nullptr; node = node->next) {
    if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE || node->type == XML_COMMENT_NODE) &&
        node->content != nullptr)
      secureWipe(node->content, static_cast<std::size_t>(xmlStrlen(node->content)));
    if (node->type == XML_ELEMENT_NODE) wipeText(node->children);
  }
}

void freeWiped(xmlDoc* doc) {
  wipeText(doc->children);
  xmlFreeDoc(doc);
}

using Document = std::unique_ptr<xmlDoc, decltype(&freeWiped)>;

// A refusal that names where it is: the line and the element.
struct Refused {
  std::string text;
};

[[noreturn]] void refuse(const xmlNode* node, const std::string& why) {
  std::string where = std::string(kFormat) + ": ";
  if (node != nullptr) {
    where += "line " + std::to_string(xmlGetLineNo(node)) + ": ";
    if (node->type == XML_ELEMENT_NODE) where += "element " + std::string(reinterpret_cast<const char*>(node->name)) + ": ";
  }
  throw Refused{where + why};
}

bool is(const xmlNode* node, const char* ns, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(node->ns->href), ns) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

// The element children of |node|; anything else but whitespace and comments is refused.
std::vector<const xmlNode*> children(const xmlNode* node) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    else if (c->type == XML_TEXT_NODE && xmlIsBlankNode(const_cast<xmlNode*>(c))) continue;
    else if (c->type == XML_COMMENT_NODE) continue;
    else refuse(node, "holds text or markup where elements belong");
  }
  return out;
}

// The only child named |name|, or null; a second one is refused.
const xmlNode* only(const xmlNode* node, const char* ns, const char* name) {
  const xmlNode* found = nullptr;
  for (const xmlNode* c : children(node)) {
    if (!is(c, ns, name)) continue;
    if (found != nullptr) refuse(c, "appears twice");
    found = c;
  }
  return found;
}

// The text of a leaf element without XML whitespace; the caller wipes it.
std::string leafText(const xmlNode* node) {
  std::string text;
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) refuse(node, "holds an element where text belongs");
    if (c->type != XML_TEXT_NODE || c->content == nullptr) continue;
    for (const xmlChar* p = c->content; *p != 0; ++p)
      if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') text.push_back(static_cast<char>(*p));
  }
  return text;
}

void requireOnly(const xmlNode* node, std::initializer_list<const char*> names) {
  for (const xmlNode* c : children(node)) {
    bool known = false;
    for (const char* name : names) known = known || is(c, kPskc, name);
    if (!known) refuse(c, "is not taken here");
  }
}

struct Bytes {
  uint8_t data[kMaxEncryptedSize] = {};
  std::size_t size = 0;
  ~Bytes() { secureWipe(data, sizeof data); }
};

void base64Of(const xmlNode* node, Bytes& out) {
  std::string text = leafText(node);
  const auto size = decodeBase64(text, out.data, sizeof out.data);
  wipeString(text);
  if (!size) refuse(node, "is not Base64 of at most " + std::to_string(kMaxEncryptedSize) + " bytes");
  out.size = *size;
}

// Decrypts the xenc:CipherValue of |holder| (an EncryptedValue or MACKey)
// under the pre-shared key: IV, then AES-128-CBC with PKCS #7 padding.
void decrypt(const xmlNode* holder, const std::vector<uint8_t>& key, const Bytes& sealed, Bytes& out) {
  if (key.size() != 16) refuse(holder, "is encrypted, and no 16-byte pre-shared key was given");
  if (sealed.size < 32 || sealed.size % 16 != 0) refuse(holder, "is not an IV and whole AES blocks");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0, last = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), sealed.data) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data, &written, sealed.data + 16, static_cast<int>(sealed.size - 16)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data + written, &last) != 1)
    refuse(holder, "does not decrypt under the pre-shared key");
  out.size = static_cast<std::size_t>(written + last);
}

// The ciphertext of an element holding xenc:EncryptionMethod (AES-128-CBC)
// and xenc:CipherData/xenc:CipherValue.
void cipherValue(const xmlNode* holder, Bytes& sealed) {
  const xmlNode* method = only(holder, kXenc, "EncryptionMethod");
  if (method == nullptr || attribute(method, "Algorithm") != kAes128Cbc)
    refuse(holder, "is not encrypted with " + std::string(kAes128Cbc));
  const xmlNode* data = only(holder, kXenc, "CipherData");
  const xmlNode* value = data == nullptr ? nullptr : only(data, kXenc, "CipherValue");
  if (value == nullptr) refuse(holder, "has no xenc:CipherData/xenc:CipherValue");
  base64Of(value, sealed);
}

struct Container {
  std::vector<uint8_t> preSharedKey;
  Bytes macKey;
  bool hasMacKey = false;
};

// A Secret: a PlainValue, or an EncryptedValue and its ValueMAC, checked
// before the value is decrypted.
void secretOf(const xmlNode* secret, const Container& container, ImportedToken& token) {
  const xmlNode* plain = only(secret, kPskc, "PlainValue");
  const xmlNode* encrypted = only(secret, kPskc, "EncryptedValue");
  const xmlNode* mac = only(secret, kPskc, "ValueMAC");
  requireOnly(secret, {"PlainValue", "EncryptedValue", "ValueMAC"});
  Bytes value;
  if ((plain == nullptr) == (encrypted == nullptr)) refuse(secret, "holds neither or both of PlainValue and EncryptedValue");
  if (plain != nullptr) {
    if (mac != nullptr) refuse(mac, "belongs to an encrypted value");
    base64Of(plain, value);
  } else {
    if (!container.hasMacKey) refuse(encrypted, "is encrypted, and the container has no MACMethod to check it");
    if (mac == nullptr) refuse(encrypted, "has no ValueMAC");
    Bytes sealed, expected;
    cipherValue(encrypted, sealed);
    base64Of(mac, expected);
    uint8_t computed[EVP_MAX_MD_SIZE];
    unsigned int computedSize = 0;
    HMAC(EVP_sha1(), container.macKey.data, static_cast<int>(container.macKey.size), sealed.data, sealed.size,
         computed, &computedSize);
    const bool match = expected.size == computedSize && constantTimeEqual(expected.data, computed, computedSize);
    secureWipe(computed, sizeof computed);
    if (!match) refuse(mac, "does not match the encrypted value: the file was changed or the key is not its own");
    decrypt(encrypted, container.preSharedKey, sealed, value);
  }
  if (value.size < kMinSecretSize || value.size > kMaxSecretSize)
    refuse(secret, "is not " + std::to_string(kMinSecretSize) + " to " + std::to_string(kMaxSecretSize) + " bytes");
  std::memcpy(token.secret, value.data, value.size);
  token.secretSize = static_cast<uint8_t>(value.size);
}

// The PlainValue integer of Counter, Time, TimeInterval or TimeDrift.
int64_t integerOf(const xmlNode* holder, int64_t low, int64_t high) {
  requireOnly(holder, {"PlainValue"});
  const xmlNode* plain = only(holder, kPskc, "PlainValue");
  if (plain == nullptr) refuse(holder, "has no PlainValue");
  const std::string text = leafText(plain);
  std::size_t at = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (text.size() == at || text.size() > 20) refuse(plain, "is not an integer");
  uint64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9' || magnitude > (UINT64_MAX - 9) / 10) refuse(plain, "is not an integer");
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[at] - '0');
  }
  const bool negative = text[0] == '-';
  if ((!negative && (magnitude > static_cast<uint64_t>(high) ||
                     (low > 0 && magnitude < static_cast<uint64_t>(low)))) ||
      (negative && (low >= 0 || magnitude > static_cast<uint64_t>(-(low + 1)) + 1)))
    refuse(plain, "is out of range");
  return negative ? -static_cast<int64_t>(magnitude - 1) - 1 : static_cast<int64_t>(magnitude);
}

// A key's Policy: a PIN the device itself asks for (PINUsageMode "Local")
// and a KeyUsage of OTP are all this system can honour. A lifetime or a
// PIN the verifier must check would be lost, so they are refused.
void policyOf(const xmlNode* policy, std::set<std::string>& localPinKeys) {
  requireOnly(policy, {"PINPolicy", "KeyUsage"});
  for (const xmlNode* usage : children(policy))
    if (is(usage, kPskc, "KeyUsage") && leafText(usage) != "OTP") refuse(usage, "is not OTP");
  if (const xmlNode* pin = only(policy, kPskc, "PINPolicy")) {
    if (attribute(pin, "PINUsageMode") != "Local")
      refuse(pin, "only a PIN the device asks for itself (PINUsageMode Local) is taken");
    localPinKeys.insert(attribute(pin, "PINKeyId"));
  }
}

void keyOf(const xmlNode* key, const Container& container, const PskcOptions& options, ImportedToken& token,
           std::set<std::string>& localPinKeys) {
  const std::string id = attribute(key, "Id");
  if (!isValidTokenId(id)) refuse(key, std::string("its Id is not a token id (") + kTokenIdRule + ")");
  token.tokenId = id;
  const std::string algorithm = attribute(key, "Algorithm");
  if (algorithm == kHotpAlgorithm) token.kind = OathKind::kHotp;
  else if (algorithm == kTotpAlgorithm) token.kind = OathKind::kTotp;
  else refuse(key, "Id=" + id + ": its Algorithm is not " + kHotpAlgorithm + " or " + kTotpAlgorithm);
  requireOnly(key, {"Issuer", "FriendlyName", "AlgorithmParameters", "KeyProfileId", "KeyReference", "UserId",
                    "Data", "Policy"});
  token.parameters = {OathAlgorithm::kSha1, 6, 30};
  if (const xmlNode* policy = only(key, kPskc, "Policy")) policyOf(policy, localPinKeys);
  const xmlNode* parameters = only(key, kPskc, "AlgorithmParameters");
  const xmlNode* format = parameters == nullptr ? nullptr : only(parameters, kPskc, "ResponseFormat");
  if (format == nullptr) refuse(key, "Id=" + id + ": has no AlgorithmParameters/ResponseFormat");
  requireOnly(parameters, {"Suite", "ResponseFormat", "ChallengeFormat"});
  if (only(parameters, kPskc, "ChallengeFormat") != nullptr) refuse(parameters, "challenge-response keys are not taken");
  if (const xmlNode* suite = only(parameters, kPskc, "Suite")) {
    std::string name = leafText(suite);
    if (name.rfind("HMAC-", 0) == 0) name.erase(0, 5);
    const auto hash = algorithmNamed(name);
    if (!hash) refuse(suite, "is not HMAC-SHA1, HMAC-SHA256 or HMAC-SHA512");
    token.parameters.algorithm = *hash;
  }
  const std::string length = attribute(format, "Length");
  if (length != "6" && length != "8") refuse(format, "its Length is not 6 or 8");
  if (attribute(format, "Encoding") != "DECIMAL") refuse(format, "its Encoding is not DECIMAL");
  token.parameters.digits = length[0] - '0';

  const auto mapped = options.users.find(id);
  if (mapped != options.users.end()) {
    if (!isValidTokenId(mapped->second)) refuse(key, "Id=" + id + ": the user it is mapped to is not a token id");
    token.user = mapped->second;
  } else if (const xmlNode* user = only(key, kPskc, "UserId")) {
    const std::string name = leafText(user);
    if (!isValidTokenId(name)) refuse(user, std::string("is not a token id (") + kTokenIdRule + ")");
    token.user = name;
  }

  const xmlNode* data = only(key, kPskc, "Data");
  if (data == nullptr) refuse(key, "Id=" + id + ": has no Data");
  requireOnly(data, {"Secret", "Counter", "Time", "TimeInterval", "TimeDrift"});
  const xmlNode* secret = only(data, kPskc, "Secret");
  if (secret == nullptr) refuse(data, "has no Secret");
  secretOf(secret, container, token);
  const xmlNode* counter = only(data, kPskc, "Counter");
  const xmlNode* time = only(data, kPskc, "Time");
  const xmlNode* interval = only(data, kPskc, "TimeInterval");
  const xmlNode* drift = only(data, kPskc, "TimeDrift");
  if (token.kind == OathKind::kHotp) {
    if (time != nullptr || interval != nullptr || drift != nullptr) refuse(data, "an HOTP key holds time values");
    if (counter != nullptr) token.counter = static_cast<uint64_t>(integerOf(counter, 0, INT64_MAX));
  } else {
    if (counter != nullptr) refuse(counter, "a TOTP key holds a counter");
    // Time is T0, the start of step 0; only the Unix epoch is taken.
    if (time != nullptr && integerOf(time, 0, INT64_MAX) != 0) refuse(time, "only a Time (T0) of 0 is taken");
    if (interval != nullptr) token.parameters.period = static_cast<int32_t>(integerOf(interval, 1, kMaxPeriod));
    if (drift != nullptr) token.drift = static_cast<int32_t>(integerOf(drift, -1000000, 1000000));
  }
}

void containerOf(const xmlNode* root, const PskcOptions& options, ImportResult& result) {
  if (!is(root, kPskc, "KeyContainer")) refuse(root, std::string("is not a KeyContainer of ") + kPskc);
  if (attribute(root, "Version") != "1.0") refuse(root, "its Version is not 1.0");
  requireOnly(root, {"EncryptionKey", "MACMethod", "KeyPackage"});
  Container container;
  container.preSharedKey = options.preSharedKey;
  if (const xmlNode* method = only(root, kPskc, "MACMethod")) {
    if (attribute(method, "Algorithm") != kHmacSha1) refuse(method, std::string("its Algorithm is not ") + kHmacSha1);
    const xmlNode* macKey = only(method, kPskc, "MACKey");
    if (macKey == nullptr) refuse(method, "has no MACKey");
    Bytes sealed;
    cipherValue(macKey, sealed);
    decrypt(macKey, container.preSharedKey, sealed, container.macKey);
    if (container.macKey.size < 16) refuse(macKey, "is shorter than 16 bytes");
    container.hasMacKey = true;
  }
  if (const xmlNode* encryption = only(root, kPskc, "EncryptionKey")) {
    // Only a pre-shared key, named or not, is taken.
    for (const xmlNode* c : children(encryption))
      if (!is(c, kDsig, "KeyName")) refuse(c, "only a pre-shared key (ds:KeyName) is taken");
  }
  // A device's own PIN travels as a key of its own; it is no token, and is
  // checked once every key that names it has been read.
  std::set<std::string> localPinKeys;
  std::vector<std::pair<const xmlNode*, std::string>> pinKeys;
  for (const xmlNode* package : children(root)) {
    if (!is(package, kPskc, "KeyPackage")) continue;
    requireOnly(package, {"DeviceInfo", "CryptoModuleInfo", "Key"});
    const xmlNode* key = only(package, kPskc, "Key");
    if (key == nullptr) refuse(package, "has no Key");
    if (attribute(key, "Algorithm") == kPinAlgorithm) {
      pinKeys.emplace_back(key, attribute(key, "Id"));
      continue;
    }
    ImportedToken token;
    keyOf(key, container, options, token, localPinKeys);
    result.tokens.push_back(std::move(token));
  }
  for (const auto& [key, id] : pinKeys)
    if (localPinKeys.count(id) == 0) refuse(key, "a PIN key that no key of the container asks for on its device");
}

}  // namespace

ImportResult importPskc(std::string_view text, const PskcOptions& options) {
  ImportResult result;
  if (text.size() > 16 * 1024 * 1024) {
    result.refusals.push_back(std::string(kFormat) + ": the file is larger than 16 MiB");
    finishImport(result, kFormat);
    return result;
  }
  // A container is UTF-8 without NUL, read as such whatever it declares:
  // the XML library's converters for other encodings report failures on
  // standard error with the bytes they failed on, which may be a secret's.
  std::string copy(text);
  const bool utf8 = std::strlen(copy.c_str()) == copy.size() &&
                    xmlCheckUTF8(reinterpret_cast<const xmlChar*>(copy.c_str())) != 0;
  wipeString(copy);
  if (!utf8) {
    result.refusals.push_back(std::string(kFormat) + ": the file is not UTF-8 text");
    finishImport(result, kFormat);
    return result;
  }
  // No network, no external entities and no DTD: a container is plain XML.
  Document doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "pskc.xml", "UTF-8",
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA |
                                 XML_PARSE_NODICT),
               freeWiped);
  if (!doc) {
    const xmlError* error = xmlGetLastError();
    result.refusals.push_back(std::string(kFormat) + ": " +
                              (error != nullptr ? "line " + std::to_string(error->line) + ": " : std::string()) +
                              "not well-formed XML");
  } else if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    result.refusals.push_back(std::string(kFormat) + ": a document type declaration is not taken");
  } else {
    try {
      containerOf(xmlDocGetRootElement(doc.get()), options, result);
    } catch (const Refused& refused) {
      result.tokens.clear();
      result.refusals.push_back(refused.text);
    }
  }
  finishImport(result, kFormat);
  return result;
}

}  // namespace quorvin::oath
