#include "tessal/probe/probe_key.h"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvan/core/base64.h"
#include "corvan/core/errors.h"

namespace tessal::probe {
namespace {

void Wipe(std::string& text) noexcept {
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

void Wipe(std::vector<std::uint8_t>& bytes) noexcept {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// The shapes of key that operators paste most often instead of the one the probe takes, told
// apart by their outer structure alone; none when the bytes are none of them.
enum class WrongForm { Sec1, EncryptedPkcs8 };

std::optional<WrongForm> WrongFormOf(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  struct Free {
    void operator()(ASN1_SEQUENCE_ANY* items) const noexcept {
      sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
    }
  };
  std::unique_ptr<ASN1_SEQUENCE_ANY, Free> items(
      d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, static_cast<long>(der.size())));
  // Whatever the parse left behind says nothing about the key.
  ERR_clear_error();
  if (items == nullptr || sk_ASN1_TYPE_num(items.get()) < 2) return std::nullopt;
  const ASN1_TYPE* first = sk_ASN1_TYPE_value(items.get(), 0);
  const ASN1_TYPE* second = sk_ASN1_TYPE_value(items.get(), 1);
  if (ASN1_TYPE_get(second) != V_ASN1_OCTET_STRING) return std::nullopt;
  // SEC1 ECPrivateKey: version 1, then the private key as an octet string (PKCS#8 has version 0
  // and the algorithm between them).
  if (ASN1_TYPE_get(first) == V_ASN1_INTEGER && ASN1_INTEGER_get(first->value.integer) == 1) {
    return WrongForm::Sec1;
  }
  // EncryptedPrivateKeyInfo: the encryption algorithm, then the encrypted key.
  if (ASN1_TYPE_get(first) == V_ASN1_SEQUENCE && sk_ASN1_TYPE_num(items.get()) == 2) {
    return WrongForm::EncryptedPkcs8;
  }
  return std::nullopt;
}

// What the operator pasted, when it is a known wrong form, with the command that makes the right
// one from the key file. Names only the form, never anything of the key.
std::optional<std::string> FormHint(std::string_view text, std::span<const std::uint8_t> der) {
  if (text.find("-----BEGIN") != std::string_view::npos) {
    return std::string(
               "it is a whole PEM block, and private_key takes only the base64 text of "
               "the DER key on one line; make it with: ") +
           kKeyFixCommand;
  }
  const std::optional<WrongForm> form = WrongFormOf(der);
  if (form == WrongForm::Sec1) {
    return std::string("it is a SEC1 EC private key, not PKCS#8; convert it with: ") +
           kKeyFixCommand;
  }
  if (form == WrongForm::EncryptedPkcs8) {
    return std::string(
               "it is an encrypted PKCS#8 key, and the probe takes only an unencrypted "
               "one; decrypt it with: ") +
           kKeyFixCommand;
  }
  return std::nullopt;
}

}  // namespace

corvan::identity::NodeIdentity ImportProbeKey(std::string& private_key) {
  constexpr char kInvalid[] = "private_key is not a valid PKCS#8 key: ";
  std::vector<std::uint8_t> der;
  std::optional<std::string> failure;
  std::exception_ptr cause;
  std::optional<corvan::identity::NodeIdentity> identity;
  try {
    der = corvan::core::Base64::Decode(private_key);
    identity.emplace(corvan::identity::NodeIdentity::FromPkcs8(der));
  } catch (const corvan::core::Exception& error) {
    // Both the decoder and the import keep key bytes out of their messages.
    failure = error.what();
    cause = std::current_exception();
  }
  if (failure) {
    if (auto hint = FormHint(private_key, der)) failure->append("; ").append(*hint);
  }
  Wipe(der);
  Wipe(private_key);
  if (failure) throw corvan::core::InvalidData(kInvalid + *failure, cause);
  return std::move(*identity);
}

}  // namespace tessal::probe
