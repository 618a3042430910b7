// SChannel through SSPI: credentials, the handshake loop, record protection, and the check of
// the peer's chain against our own roots.
#include "networking/schannel_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#define SECURITY_WIN32
#include <security.h>
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS
#include <schannel.h>
// clang-format on

#ifndef SECURITY_FLAG_IGNORE_UNKNOWN_CA  // the SSL policy's flag, declared only by wininet.h
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#endif

namespace velloquin::networking {

namespace {

using boost::system::error_code;

// Boost's category base has a protected non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int value) const override {
    switch (static_cast<TlsErrc>(value)) {
      case TlsErrc::kTruncated:
        return "stream truncated";
      case TlsErrc::kUntrustedRoot:
        return "certificate verify failed: unable to get local issuer certificate";
      case TlsErrc::kExpired:
        return "certificate verify failed: certificate has expired";
      case TlsErrc::kHostMismatch:
        return "certificate verify failed: Hostname mismatch";
      case TlsErrc::kBadChain:
        return "certificate verify failed";
      case TlsErrc::kOldProtocol:
        return "unsupported protocol: the server offers less than TLS 1.2";
      case TlsErrc::kTooLarge:
        return "TLS handshake message too large";
      case TlsErrc::kNoServerName:
        return "no TLS server name set";
      case TlsErrc::kNotTls:
        return "the server's answer is not TLS";
    }
    return "TLS error " + std::to_string(value);
  }
};
#pragma GCC diagnostic pop

// SSPI's status codes are HRESULTs; the system category words them.
error_code sspi_error(SECURITY_STATUS status) {
  return error_code(static_cast<int>(status), boost::system::system_category());
}

// A handshake that has not finished within this much buffered input is not one we accept.
constexpr std::size_t kMaxInput = 1 << 20;
constexpr std::size_t kReadChunk = 32 * 1024;

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_EXTENDED_ERROR | ISC_REQ_MANUAL_CRED_VALIDATION;

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

// Wine's SChannel (over GnuTLS) reports the peer's close_notify as an empty record rather
// than SEC_I_CONTEXT_EXPIRED, and has no ApplyControlToken to send our own.
bool running_under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Whether the certificate lists `host` (an IP literal) among its subject alternative names.
// The SSL policy matches names only; an address must be found as its bytes.
bool names_address(PCCERT_CONTEXT cert, const std::string& host) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  std::vector<unsigned char> wanted;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    wanted.assign(bytes.begin(), bytes.end());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    wanted.assign(bytes.begin(), bytes.end());
  }
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (!ext) return false;
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData,
                           ext->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < info->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = info->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            entry.IPAddress.cbData == wanted.size() &&
            std::memcmp(entry.IPAddress.pbData, wanted.data(), wanted.size()) == 0;
  }
  LocalFree(info);
  return found;
}

// Base64 body of each PEM certificate block.
std::vector<std::string_view> pem_blocks(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t end = pem.find(kEnd, pos);
    if (end == std::string_view::npos) break;
    out.push_back(pem.substr(pos, end + kEnd.size() - pos));
    pos = end + kEnd.size();
  }
  return out;
}

}  // namespace

const boost::system::error_category& tls_category() {
  static const TlsCategory category;
  return category;
}

boost::system::error_code make_error_code(TlsErrc e) {
  return {static_cast<int>(e), tls_category()};
}

// ----- trust

struct TlsTrust::Store {
  HCERTSTORE handle = nullptr;
  std::size_t count = 0;
  ~Store() {
    if (handle) CertCloseStore(handle, 0);
  }
};

TlsTrust::TlsTrust() = default;
TlsTrust::~TlsTrust() = default;
TlsTrust::TlsTrust(const TlsTrust&) = default;
TlsTrust& TlsTrust::operator=(const TlsTrust&) = default;

std::size_t TlsTrust::size() const { return store_ ? store_->count : 0; }
void* TlsTrust::native_handle() const { return store_ ? store_->handle : nullptr; }

base::Result<TlsTrust> TlsTrust::from_pem(std::string_view pem) {
  auto store = std::make_shared<Store>();
  store->handle = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (!store->handle) return base::Error("could not create a certificate store");
  for (std::string_view block : pem_blocks(pem)) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      return base::Error("a root certificate is not valid PEM");
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr) ||
        !CertAddEncodedCertificateToStore(store->handle, X509_ASN_ENCODING, der.data(), size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      return base::Error("a root certificate does not parse");
    }
    ++store->count;
  }
  if (store->count == 0) return base::Error("no root certificates");
  TlsTrust trust;
  trust.store_ = std::move(store);
  return trust;
}

namespace detail {

// ----- SSPI handles

struct SchannelEngine::Sspi {
  CredHandle cred{};
  bool have_cred = false;
  CtxtHandle ctx{};
  bool have_ctx = false;
  bool established = false;
  SecPkgContext_StreamSizes sizes{};

  ~Sspi() {
    if (have_ctx) DeleteSecurityContext(&ctx);
    if (have_cred) FreeCredentialsHandle(&cred);
  }

  // TLS 1.2 and 1.3 only, no client certificate, and no automatic validation against the
  // machine's store. SCH_CREDENTIALS is what current Windows wants (and the only way to TLS 1.3
  // there); older systems know only SCHANNEL_CRED.
  SECURITY_STATUS acquire() {
    constexpr DWORD kFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TLS_PARAMETERS params{};
    params.grbitDisabledProtocols =
        static_cast<DWORD>(~(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT));
    SCH_CREDENTIALS modern{};
    modern.dwVersion = SCH_CREDENTIALS_VERSION;
    modern.dwFlags = kFlags;
    modern.cTlsParameters = 1;
    modern.pTlsParameters = &params;
    TimeStamp expiry{};
    SECURITY_STATUS status =
        AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                  nullptr, &modern, nullptr, nullptr, &cred, &expiry);
    for (DWORD protocols : {SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT, SP_PROT_TLS1_2_CLIENT}) {
      if (status == SEC_E_OK) break;
      SCHANNEL_CRED legacy{};
      legacy.dwVersion = SCHANNEL_CRED_VERSION;
      legacy.dwFlags = kFlags;
      legacy.grbitEnabledProtocols = protocols;
      status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                         SECPKG_CRED_OUTBOUND, nullptr, &legacy, nullptr, nullptr,
                                         &cred, &expiry);
    }
    have_cred = status == SEC_E_OK;
    return status;
  }
};

SchannelEngine::SchannelEngine(TlsTrust trust)
    : trust_(std::move(trust)), sspi_(std::make_unique<Sspi>()) {}
SchannelEngine::~SchannelEngine() = default;

void SchannelEngine::set_server_name(std::string host) { host_ = std::move(host); }

boost::asio::mutable_buffer SchannelEngine::input_space(error_code& ec) {
  if (in_.size() - in_len_ < kReadChunk / 2) {
    if (in_len_ + kReadChunk > kMaxInput) {
      ec = make_error_code(TlsErrc::kTooLarge);
      return {};
    }
    in_.resize(in_len_ + kReadChunk);
  }
  return boost::asio::buffer(in_.data() + in_len_, in_.size() - in_len_);
}

std::size_t SchannelEngine::take_plaintext(boost::asio::mutable_buffer to) {
  const std::size_t n = std::min(to.size(), plain_.size() - plain_pos_);
  std::memcpy(to.data(), plain_.data() + plain_pos_, n);
  plain_pos_ += n;
  if (plain_pos_ == plain_.size()) {
    plain_.clear();
    plain_pos_ = 0;
  }
  return n;
}

// Keeps the unread tail of the input (an SSPI "extra" buffer points into it) at its front.
static void keep_extra(std::vector<char>& in, std::size_t& in_len, const SecBuffer* buffers,
                       std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (buffers[i].BufferType == SECBUFFER_EXTRA && buffers[i].cbBuffer > 0) {
      const std::size_t extra = buffers[i].cbBuffer;
      std::memmove(in.data(), in.data() + (in_len - extra), extra);
      in_len = extra;
      return;
    }
  }
  in_len = 0;
}

SchannelEngine::Want SchannelEngine::handshake(error_code& ec) {
  if (host_.empty()) {
    ec = make_error_code(TlsErrc::kNoServerName);
    return Want::kError;
  }
  if (!sspi_->have_cred) {
    if (SECURITY_STATUS status = sspi_->acquire(); status != SEC_E_OK) {
      ec = sspi_error(status);
      return Want::kError;
    }
  }
  const Want want = handshake_step(ec);
  if (want != Want::kDone) return want;
  if (!sspi_->established) {
    sspi_->established = true;
    if (SECURITY_STATUS status =
            QueryContextAttributesW(&sspi_->ctx, SECPKG_ATTR_STREAM_SIZES, &sspi_->sizes);
        status != SEC_E_OK) {
      ec = sspi_error(status);
      return Want::kError;
    }
    // The credentials already exclude older versions; this holds even where a system
    // ignored that.
    SecPkgContext_ConnectionInfo info{};
    if (SECURITY_STATUS status =
            QueryContextAttributesW(&sspi_->ctx, SECPKG_ATTR_CONNECTION_INFO, &info);
        status != SEC_E_OK) {
      ec = sspi_error(status);
      return Want::kError;
    }
    if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) {
      protocol_ = "TLS 1.3";
    } else if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) {
      protocol_ = "TLS 1.2";
    } else {
      ec = make_error_code(TlsErrc::kOldProtocol);
      return Want::kError;
    }
    verify_peer(ec);
    if (ec) return Want::kError;
  }
  return Want::kDone;
}

SchannelEngine::Want SchannelEngine::handshake_step(error_code& ec) {
  // An IP literal is no SNI name; the certificate check still names it.
  std::wstring target = is_ip_literal(host_) ? std::wstring() : widen(host_);
  SecBuffer out_buf{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buf};
  SecBuffer in_bufs[2] = {
      {static_cast<unsigned long>(in_len_), SECBUFFER_TOKEN, in_.data()},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_bufs};
  unsigned long attrs = 0;
  SECURITY_STATUS status;
  if (!sspi_->have_ctx) {
    status = InitializeSecurityContextW(&sspi_->cred, nullptr,
                                        target.empty() ? nullptr : target.data(), kContextFlags, 0,
                                        0, nullptr, 0, &sspi_->ctx, &out_desc, &attrs, nullptr);
    if (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK) sspi_->have_ctx = true;
  } else {
    if (in_len_ == 0) return Want::kInput;
    // Every TLS record opens with its content type (20 to 24); "HTTP/1.1 400" does not.
    if (const auto type = static_cast<unsigned char>(in_[0]); type < 20 || type > 24) {
      ec = make_error_code(TlsErrc::kNotTls);
      return Want::kError;
    }
    status = InitializeSecurityContextW(&sspi_->cred, &sspi_->ctx,
                                        target.empty() ? nullptr : target.data(), kContextFlags, 0,
                                        0, &in_desc, 0, nullptr, &out_desc, &attrs, nullptr);
  }
  if (out_buf.pvBuffer) {
    const auto* p = static_cast<const char*>(out_buf.pvBuffer);
    out_.insert(out_.end(), p, p + out_buf.cbBuffer);
    FreeContextBuffer(out_buf.pvBuffer);
  }
  switch (status) {
    case SEC_E_INCOMPLETE_MESSAGE:
      return Want::kInput;
    case SEC_E_OK:
      keep_extra(in_, in_len_, in_bufs, 2);
      return Want::kDone;
    case SEC_I_CONTINUE_NEEDED:
    case SEC_I_INCOMPLETE_CREDENTIALS:  // a request for a client certificate: we send none
      if (sspi_->have_ctx && in_len_ > 0) keep_extra(in_, in_len_, in_bufs, 2);
      return in_len_ > 0 ? Want::kAgain : Want::kInput;
    default:
      ec = sspi_error(status);
      return Want::kError;
  }
}

void SchannelEngine::verify_peer(error_code& ec) {
  if (trust_.size() == 0) {
    ec = make_error_code(TlsErrc::kUntrustedRoot);
    return;
  }
  PCCERT_CONTEXT leaf = nullptr;
  if (SECURITY_STATUS status =
          QueryContextAttributesW(&sspi_->ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
      status != SEC_E_OK || !leaf) {
    ec = status != SEC_E_OK ? sspi_error(status) : make_error_code(TlsErrc::kBadChain);
    return;
  }
  // The chain is built with the default engine (an engine with an exclusive root store is
  // not available everywhere) from our roots plus what the server sent. Only the machine's
  // trust decision is disregarded: the top of the chain must be one of our roots.
  HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra) {
    CertAddStoreToCollection(extra, static_cast<HCERTSTORE>(trust_.native_handle()), 0, 0);
    if (leaf->hCertStore) CertAddStoreToCollection(extra, leaf->hCertStore, 0, 0);
  }
  // Runs on the I/O thread: nothing may be fetched from the network (missing intermediates,
  // root updates); a chain the server did not send whole fails instead.
  constexpr DWORD kChainFlags =
      CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  const BOOL built =
      CertGetCertificateChain(nullptr, leaf, nullptr, extra, &para, kChainFlags, nullptr, &chain);
  ec = {};
  if (!built || !chain || chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    ec = make_error_code(TlsErrc::kBadChain);
  } else {
    const DWORD errors =
        chain->TrustStatus.dwErrorStatus &
        ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                            CERT_TRUST_IS_OFFLINE_REVOCATION);
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
    PCCERT_CONTEXT ours =
        CertFindCertificateInStore(static_cast<HCERTSTORE>(trust_.native_handle()),
                                   X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr);
    if (ours) CertFreeCertificateContext(ours);
    if (!ours || (errors & CERT_TRUST_IS_PARTIAL_CHAIN)) {
      ec = make_error_code(TlsErrc::kUntrustedRoot);
    } else if (errors & CERT_TRUST_IS_NOT_TIME_VALID) {
      ec = make_error_code(TlsErrc::kExpired);
    } else if (errors) {
      ec = make_error_code(TlsErrc::kBadChain);
    } else {
      // An address is matched here; the policy then checks the rest without a name.
      const bool address = is_ip_literal(host_);
      std::wstring name = address ? std::wstring() : widen(host_);
      HTTPSPolicyCallbackData https{};
      https.cbStruct = sizeof https;
      https.dwAuthType = AUTHTYPE_SERVER;
      https.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root was checked above
      https.pwszServerName = address ? nullptr : name.data();
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &https;
      CERT_CHAIN_POLICY_STATUS result{};
      result.cbSize = sizeof result;
      if (address && !names_address(leaf, host_)) {
        ec = make_error_code(TlsErrc::kHostMismatch);
      } else if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy,
                                                   &result)) {
        ec = make_error_code(TlsErrc::kBadChain);
      } else if (result.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
        ec = make_error_code(TlsErrc::kHostMismatch);
      } else if (result.dwError == static_cast<DWORD>(CERT_E_EXPIRED)) {
        ec = make_error_code(TlsErrc::kExpired);
      } else if (result.dwError != 0) {
        ec = make_error_code(TlsErrc::kBadChain);
      }
    }
  }
  if (chain) CertFreeCertificateChain(chain);
  if (extra) CertCloseStore(extra, 0);
  CertFreeCertificateContext(leaf);
}

SchannelEngine::Want SchannelEngine::decrypt(error_code& ec) {
  if (peer_closed_) {
    ec = boost::asio::error::eof;
    return Want::kError;
  }
  if (renegotiating_) {
    // The handshake messages that came after DecryptMessage asked for a renegotiation go
    // through the handshake loop until it is done again.
    const Want want = handshake_step(ec);
    if (want == Want::kDone) {
      renegotiating_ = false;
      return Want::kAgain;
    }
    return want;
  }
  if (in_len_ == 0) return Want::kInput;
  SecBuffer bufs[4] = {
      {static_cast<unsigned long>(in_len_), SECBUFFER_DATA, in_.data()},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
  SECURITY_STATUS status = DecryptMessage(&sspi_->ctx, &desc, 0, nullptr);
  switch (status) {
    case SEC_E_INCOMPLETE_MESSAGE:
      return Want::kInput;
    case SEC_E_OK:
    case SEC_I_RENEGOTIATE:
    case SEC_I_CONTEXT_EXPIRED:
      break;
    default:
      ec = sspi_error(status);
      return Want::kError;
  }
  // The plaintext lies inside the input buffer: copy it out before the tail moves.
  std::size_t decrypted = 0;
  for (const SecBuffer& b : bufs) {
    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
      const auto* p = static_cast<const char*>(b.pvBuffer);
      plain_.insert(plain_.end(), p, p + b.cbBuffer);
      decrypted += b.cbBuffer;
    }
  }
  keep_extra(in_, in_len_, bufs, 4);
  if (status == SEC_E_OK && decrypted == 0 && running_under_wine()) status = SEC_I_CONTEXT_EXPIRED;
  if (status == SEC_I_CONTEXT_EXPIRED) {
    // close_notify: what was decrypted before it still reaches the reader first.
    peer_closed_ = true;
    if (has_plaintext()) return Want::kAgain;
    ec = boost::asio::error::eof;
    return Want::kError;
  }
  if (status == SEC_I_RENEGOTIATE) {
    renegotiating_ = true;
    // Called with no new input, the handshake takes the messages left in the buffer.
    if (in_len_ == 0) return Want::kInput;
  }
  return Want::kAgain;
}

boost::asio::mutable_buffer SchannelEngine::stage(std::size_t wanted) {
  const auto& sz = sspi_->sizes;
  const std::size_t n = std::min<std::size_t>(wanted, sz.cbMaximumMessage);
  record_.resize(sz.cbHeader + n + sz.cbTrailer);
  return boost::asio::buffer(record_.data() + sz.cbHeader, n);
}

boost::asio::const_buffer SchannelEngine::seal(std::size_t n, error_code& ec) {
  const auto& sz = sspi_->sizes;
  SecBuffer bufs[4] = {
      {sz.cbHeader, SECBUFFER_STREAM_HEADER, record_.data()},
      {static_cast<unsigned long>(n), SECBUFFER_DATA, record_.data() + sz.cbHeader},
      {sz.cbTrailer, SECBUFFER_STREAM_TRAILER, record_.data() + sz.cbHeader + n},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
  if (SECURITY_STATUS status = EncryptMessage(&sspi_->ctx, 0, &desc, 0); status != SEC_E_OK) {
    ec = sspi_error(status);
    return {};
  }
  // The trailer may come out shorter than its maximum; the pieces stay where they were.
  return boost::asio::buffer(record_.data(),
                             bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
}

void SchannelEngine::shutdown(error_code& ec) {
  if (!sspi_->established) return;
  DWORD type = SCHANNEL_SHUTDOWN;
  SecBuffer token{sizeof type, SECBUFFER_TOKEN, &type};
  SecBufferDesc token_desc{SECBUFFER_VERSION, 1, &token};
  if (SECURITY_STATUS status = ApplyControlToken(&sspi_->ctx, &token_desc); status != SEC_E_OK) {
    // Without it (wine) no alert can be made: the peer sees the socket close instead, which
    // our peers take as the end anyway once the message framing has completed.
    if (status != SEC_E_UNSUPPORTED_FUNCTION) ec = sspi_error(status);
    return;
  }
  std::wstring target = is_ip_literal(host_) ? std::wstring() : widen(host_);
  SecBuffer out_buf{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buf};
  unsigned long attrs = 0;
  const SECURITY_STATUS status = InitializeSecurityContextW(
      &sspi_->cred, &sspi_->ctx, target.empty() ? nullptr : target.data(), kContextFlags, 0, 0,
      nullptr, 0, nullptr, &out_desc, &attrs, nullptr);
  if (out_buf.pvBuffer) {
    const auto* p = static_cast<const char*>(out_buf.pvBuffer);
    out_.insert(out_.end(), p, p + out_buf.cbBuffer);
    FreeContextBuffer(out_buf.pvBuffer);
  }
  if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED) ec = sspi_error(status);
}

}  // namespace detail

// ----- the operations: each completes through the executor, never inside its initiation

namespace {

template <typename Self, typename... Args>
void post_self(SchannelStream& s, Self& self, Args... args) {
  boost::asio::post(s.get_executor(), boost::asio::append(std::move(self), args...));
}

}  // namespace

struct SchannelStream::HandshakeOp : boost::asio::coroutine {
  SchannelStream* s;
  bool suspended = false;
  Want want = Want::kInput;
  boost::asio::mutable_buffer space;

  explicit HandshakeOp(SchannelStream* stream) : s(stream) {}

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    BOOST_ASIO_CORO_REENTER(*this) {
      for (;;) {
        want = s->engine_.handshake(ec);
        if (want == Want::kError) {
          // No alert to the peer: the connection is dropped either way.
          s->engine_.clear_output();
          if (!ec) ec = make_error_code(TlsErrc::kBadChain);
          break;
        }
        if (s->engine_.output().size() > 0) {
          suspended = true;
          BOOST_ASIO_CORO_YIELD boost::asio::async_write(s->next_, s->engine_.output(),
                                                         std::move(self));
          s->engine_.clear_output();
          if (ec) break;
        }
        if (want == Want::kDone) break;
        if (want == Want::kInput) {
          space = s->engine_.input_space(ec);
          if (ec) break;
          suspended = true;
          BOOST_ASIO_CORO_YIELD s->next_.async_read_some(space, std::move(self));
          if (ec) break;
          s->engine_.commit_input(n);
        }
      }
      if (!suspended) {
        suspended = true;
        BOOST_ASIO_CORO_YIELD post_self(*s, self, ec, std::size_t{0});
      }
      self.complete(ec);
    }
  }
};

struct SchannelStream::ReadOp : boost::asio::coroutine {
  SchannelStream* s;
  boost::asio::mutable_buffer to;
  bool suspended = false;
  std::size_t got = 0;
  boost::asio::mutable_buffer space;

  ReadOp(SchannelStream* stream, boost::asio::mutable_buffer buffer) : s(stream), to(buffer) {}

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    BOOST_ASIO_CORO_REENTER(*this) {
      while (to.size() > 0) {
        if (s->engine_.has_plaintext()) {
          got = s->engine_.take_plaintext(to);
          break;
        }
        {
          const Want want = s->engine_.decrypt(ec);
          if (want == Want::kError) break;
          space = {};
          if (want == Want::kInput) {
            space = s->engine_.input_space(ec);
            if (ec) break;
          }
        }
        // A renegotiation or post-handshake message may want an answer.
        if (s->engine_.output().size() > 0) {
          suspended = true;
          BOOST_ASIO_CORO_YIELD boost::asio::async_write(s->next_, s->engine_.output(),
                                                         std::move(self));
          s->engine_.clear_output();
          if (ec) break;
        }
        if (space.size() > 0) {
          suspended = true;
          BOOST_ASIO_CORO_YIELD s->next_.async_read_some(space, std::move(self));
          if (ec == boost::asio::error::eof) ec = make_error_code(TlsErrc::kTruncated);
          if (ec) break;
          s->engine_.commit_input(n);
        }
      }
      if (!suspended) {
        suspended = true;
        BOOST_ASIO_CORO_YIELD post_self(*s, self, ec, std::size_t{0});
      }
      self.complete(ec, ec ? 0 : got);
    }
  }
};

struct SchannelStream::WriteOp : boost::asio::coroutine {
  SchannelStream* s;
  std::size_t staged;
  boost::asio::const_buffer record;

  WriteOp(SchannelStream* stream, std::size_t n) : s(stream), staged(n) {}

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t /*n*/ = 0) {
    BOOST_ASIO_CORO_REENTER(*this) {
      if (staged > 0) record = s->engine_.seal(staged, ec);
      if (staged == 0 || ec) {
        BOOST_ASIO_CORO_YIELD post_self(*s, self, ec, std::size_t{0});
        self.complete(ec, 0);
        return;
      }
      BOOST_ASIO_CORO_YIELD boost::asio::async_write(s->next_, record, std::move(self));
      self.complete(ec, ec ? 0 : staged);
    }
  }
};

struct SchannelStream::ShutdownOp : boost::asio::coroutine {
  SchannelStream* s;

  explicit ShutdownOp(SchannelStream* stream) : s(stream) {}

  template <typename Self>
  void operator()(Self& self, error_code ec = {}, std::size_t /*n*/ = 0) {
    BOOST_ASIO_CORO_REENTER(*this) {
      s->engine_.shutdown(ec);
      if (ec || s->engine_.output().size() == 0) {
        BOOST_ASIO_CORO_YIELD post_self(*s, self, ec, std::size_t{0});
        self.complete(ec);
        return;
      }
      BOOST_ASIO_CORO_YIELD boost::asio::async_write(s->next_, s->engine_.output(),
                                                     std::move(self));
      s->engine_.clear_output();
      self.complete(ec);
    }
  }
};

void SchannelStream::start_handshake(executor_type ex, Done handler) {
  auto bound = boost::asio::bind_executor(std::move(ex), std::move(handler));
  boost::asio::async_compose<decltype(bound), void(error_code)>(HandshakeOp(this), bound, next_);
}

void SchannelStream::start_read(boost::asio::mutable_buffer to, executor_type ex,
                                Transferred handler) {
  auto bound = boost::asio::bind_executor(std::move(ex), std::move(handler));
  boost::asio::async_compose<decltype(bound), void(error_code, std::size_t)>(ReadOp(this, to),
                                                                             bound, next_);
}

void SchannelStream::start_write(std::size_t staged, executor_type ex, Transferred handler) {
  auto bound = boost::asio::bind_executor(std::move(ex), std::move(handler));
  boost::asio::async_compose<decltype(bound), void(error_code, std::size_t)>(WriteOp(this, staged),
                                                                             bound, next_);
}

void SchannelStream::start_shutdown(executor_type ex, Done handler) {
  auto bound = boost::asio::bind_executor(std::move(ex), std::move(handler));
  boost::asio::async_compose<decltype(bound), void(error_code)>(ShutdownOp(this), bound, next_);
}

void teardown(boost::beast::role_type, SchannelStream& stream, boost::beast::error_code& ec) {
  // The synchronous path has no way to send without blocking; the socket just closes.
  stream.next_layer().socket().close(ec);
  ec = {};
}

}  // namespace velloquin::networking
