#include "base/format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace klq::base {

namespace {

struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

// Code points in UTF-8 text (a stray byte counts as one): widths and precisions count characters.
size_t Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  const int n = static_cast<int>(Chars(body));
  if (sp.width <= n) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // zeros go after a sign or 0x prefix
    size_t lead = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) lead = 1;
    if (body.size() >= lead + 2 && body[lead] == '0' && (body[lead + 1] == 'x' || body[lead + 1] == 'X')) lead += 2;
    out.append(body.substr(0, lead));
    out.append(fill, '0');
    out.append(body.substr(lead));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string Digits(uint64_t v, int base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v % static_cast<uint64_t>(base)]);
    v /= static_cast<uint64_t>(base);
  } while (v);
  return s;
}

std::string Integer(bool neg, uint64_t mag, int base, bool upper, const Spec& sp) {
  std::string d = Digits(mag, base, upper);
  if (sp.prec >= 0 && static_cast<int>(d.size()) < sp.prec) d.insert(0, static_cast<size_t>(sp.prec) - d.size(), '0');
  std::string s;
  if (neg)
    s = "-";
  else if (sp.plus)
    s = "+";
  else if (sp.space)
    s = " ";
  if (sp.sharp && base == 16) s += upper ? "0X" : "0x";
  return s + d;
}

std::string Quote(std::string_view in) {
  std::string s = "\"";
  for (unsigned char c : in) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          s += b;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s + "\"";
}

std::string Float(double v, char verb, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return std::string(v < 0 ? "-" : sp.plus || verb == 'v' ? "+" : sp.space ? " " : "") + "Inf";
  char buf[512];
  if (verb != 'v' || sp.prec >= 0) {
    char fmt[16];
    std::snprintf(fmt, sizeof fmt, "%%%s%s.%d%c", sp.plus ? "+" : "", sp.space ? " " : "", sp.prec < 0 ? 6 : sp.prec,
                  verb == 'v' ? 'g' : verb);
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
  }
  // %v: the fewest digits that read back as the same value; plain decimal unless the exponent is
  // below -4 or at least 21.
  int p = 1;
  for (; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
  const int exp = std::atoi(std::strchr(buf, 'e') + 1);
  if (exp >= -4 && exp < 21) std::snprintf(buf, sizeof buf, "%.*f", std::max(p - 1 - exp, 0), v);
  std::string out = std::signbit(v) ? "" : sp.plus ? "+" : sp.space ? " " : "";  // a minus is in buf
  out.append(buf);
  return out;
}

// A code point as UTF-8; anything that is not a Unicode scalar value gives U+FFFD.
std::string Utf8(uint64_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string Bad(char verb, const FmtArg& a) {
  std::string v;
  switch (a.kind()) {
    case FmtArg::Kind::Int: v = std::to_string(a.i()); break;
    case FmtArg::Kind::Uint: v = std::to_string(a.u()); break;
    case FmtArg::Kind::Float: v = Float(a.f(), 'v', {}); break;
    case FmtArg::Kind::Bool: v = a.i() ? "true" : "false"; break;
    case FmtArg::Kind::Str: v = std::string(a.s()); break;
    case FmtArg::Kind::Err: v = a.err() ? a.err().Message() : "<nil>"; break;
  }
  return std::string("%!") + verb + "(" + v + ")";
}

}  // namespace

std::string FormatArgs(std::string_view fmt, std::span<const FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < fmt.size(); ++j) {
      const char f = fmt[j];
      if (f == '-') sp.minus = true;
      else if (f == '0') sp.zero = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (fmt[j++] - '0');
    if (j < fmt.size() && fmt[j] == '.') {
      sp.prec = 0;
      ++j;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') sp.prec = sp.prec * 10 + (fmt[j++] - '0');
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string body;
    bool numeric = false;
    switch (verb) {
      case 'd':
        numeric = true;
        if (a.kind() == FmtArg::Kind::Int) body = Integer(a.i() < 0, a.i() < 0 ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()), 10, false, sp);
        else if (a.kind() == FmtArg::Kind::Uint) body = Integer(false, a.u(), 10, false, sp);
        else body = Bad(verb, a);
        break;
      case 'x':
      case 'X':
        numeric = true;
        if (a.kind() == FmtArg::Kind::Int) body = Integer(a.i() < 0, a.i() < 0 ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()), 16, verb == 'X', sp);
        else if (a.kind() == FmtArg::Kind::Uint) body = Integer(false, a.u(), 16, verb == 'X', sp);
        else if (a.kind() == FmtArg::Kind::Str) {
          for (unsigned char ch : a.s()) body += Digits(ch, 16, verb == 'X').insert(0, ch < 16 ? "0" : "");
        } else body = Bad(verb, a);
        break;
      case 'f':
      case 'e':
      case 'g':
        numeric = true;
        if (a.kind() == FmtArg::Kind::Float) body = Float(a.f(), verb, sp);
        else if (a.kind() == FmtArg::Kind::Int) body = Float(static_cast<double>(a.i()), verb, sp);
        else if (a.kind() == FmtArg::Kind::Uint) body = Float(static_cast<double>(a.u()), verb, sp);
        else body = Bad(verb, a);
        break;
      case 'c':
        if (a.kind() == FmtArg::Kind::Str) body = std::string(a.s());
        else if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint)
          body = Utf8(a.kind() == FmtArg::Kind::Int ? static_cast<uint64_t>(a.i()) : a.u());
        else body = Bad(verb, a);
        break;
      case 'q':
        if (a.kind() == FmtArg::Kind::Str) body = Quote(a.s());
        else if (a.kind() == FmtArg::Kind::Err) body = Quote(a.err() ? a.err().Message() : "<nil>");
        else body = Bad(verb, a);
        break;
      case 's':
      case 'v':
      case 'w':
        switch (a.kind()) {
          case FmtArg::Kind::Str: body = std::string(a.s()); break;
          case FmtArg::Kind::Err:
            body = a.err() ? a.err().Message() : "<nil>";
            if (verb == 'w' && wrapped && a.err()) wrapped->push_back(a.err());
            break;
          case FmtArg::Kind::Int:
          case FmtArg::Kind::Uint:
            if (verb == 'v') body = a.kind() == FmtArg::Kind::Int ? std::to_string(a.i()) : std::to_string(a.u());
            else body = Bad(verb, a);
            numeric = true;
            break;
          case FmtArg::Kind::Float:
            if (verb == 'v') body = Float(a.f(), 'v', sp);
            else body = Bad(verb, a);
            break;
          case FmtArg::Kind::Bool:
            if (verb == 'v') body = a.i() ? "true" : "false";
            else body = Bad(verb, a);
            break;
        }
        if (sp.prec >= 0 && verb == 's') {
          size_t cut = 0, chars = 0;
          for (; cut < body.size(); ++cut) {
            if ((static_cast<unsigned char>(body[cut]) & 0xC0) != 0x80 && chars++ == static_cast<size_t>(sp.prec)) break;
          }
          body.resize(cut);
        }
        break;
      default:
        body = Bad(verb, a);
    }
    Pad(out, body, sp, numeric);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      const std::string bad = Bad('v', args[k]);  // "%!v(value)"
      out += bad.substr(4, bad.size() - 5);
    }
    out += ")";
  }
  return out;
}

Error ErrorfArgs(std::string_view fmt, std::span<const FmtArg> args) {
  std::vector<Error> causes;
  std::string msg = FormatArgs(fmt, args, &causes);
  return Wrap(std::move(msg), std::move(causes));
}

}  // namespace klq::base
