#include "base/format.h"

#include <cmath>
#include <cstdio>

namespace klq::base {

namespace {

struct Spec {
  bool minus = false, zero = false, plus = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  const int n = static_cast<int>(body.size());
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
  char fmt[16];
  std::snprintf(fmt, sizeof fmt, "%%%s%s.%d%c", sp.plus ? "+" : "", sp.space ? " " : "", sp.prec < 0 ? 6 : sp.prec,
                verb == 'v' ? 'g' : verb);
  if (verb == 'v' && sp.prec < 0) std::snprintf(fmt, sizeof fmt, "%%.17g");
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  if (verb == 'v' && sp.prec < 0) {
    // shortest form that reads back the same value
    for (int p = 1; p <= 17; ++p) {
      char t[64];
      std::snprintf(t, sizeof t, "%.*g", p, v);
      if (std::strtod(t, nullptr) == v) return t;
    }
  }
  return buf;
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
        if (sp.prec >= 0 && verb == 's' && body.size() > static_cast<size_t>(sp.prec)) body.resize(static_cast<size_t>(sp.prec));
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
      out += Bad('v', args[k]).substr(3, std::string::npos);
      out.pop_back();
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
