// The temporary-mail pages: the Agents page, the Temp Mail page with the forms that reserve and
// delete inboxes, and the page of one inbox with the JSON feed its script polls. Every operation
// goes through the mailbox service, which authorises the caller and applies the plan.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strconv.h"
#include "base/time.h"
#include "control/mail_errors.h"
#include "control/pages.h"
#include "control/routes.h"
#include "control/server.h"
#include "product/tempmail/service.h"

namespace zolmer::control {
namespace {

namespace tempmail = product::tempmail;

// Every list is asked for with this limit.
constexpr int kMailList = 100;
// Sent with 503 by the handlers that cannot work without the mail service. The inbox list instead
// shows its page with an error on it.
constexpr std::string_view kMailUnavailable = "temporary mail unavailable";
// Both the route's session check and HandleMailbox recognise a feed by this ending, so the two
// stay in agreement through the one constant.
constexpr std::string_view kFeedSuffix = "/feed";

// The page model of the mail pages: the common signed-in fields and the mail ones.
struct MailPage {
  // One model serves two pages: HandleMailboxes fills the list of inboxes, while HandleMailbox
  // fills the single inbox and its messages. What a page does not use stays at its default.
  View view;
  std::vector<std::string> domains;
  std::int64_t active_limit = 0;
  std::int64_t max_lifetime = 0;  // seconds
  bool custom_part = false;
  bool workspace_share = false;
  std::vector<tempmail::Mailbox> mailboxes;
  tempmail::Mailbox mailbox;
  std::vector<tempmail::Message> messages;
};

// The creation and expiry times are passed on unformatted here, unlike in the feed, which writes
// them as RFC 3339 text.
tmpl::Value MailboxValue(const tempmail::Mailbox& m) {
  return tmpl::Map{{"ID", m.id},
                   {"Address", m.address},
                   {"LocalPart", m.local_part},
                   {"Domain", m.domain},
                   {"Visibility", m.visibility},
                   {"Status", m.status},
                   {"CreatorIdentityID", m.creator_identity_id},
                   {"CreatedAt", m.created_at},
                   {"ExpiresAt", m.expires_at},
                   {"Deliverable", m.deliverable}};
}

// The code and the links are not stored fields but are worked out from the message on each call.
// Links() returns its own list, so the strings can be moved out of it.
tmpl::Value MessageValue(const tempmail::Message& m) {
  tmpl::List links;
  for (std::string& link : m.Links()) links.emplace_back(std::move(link));
  return tmpl::Map{{"ID", m.id},
                   {"Subject", m.subject},
                   {"TextBody", m.text_body},
                   {"EnvelopeSender", m.envelope_sender},
                   {"HasHTML", m.has_html},
                   {"AttachmentCount", m.attachment_count},
                   {"SizeBytes", m.size_bytes},
                   {"ReceivedAt", m.received_at},
                   {"Code", m.VerificationCode()},
                   {"Links", std::move(links)}};
}

// The mail keys are added to the map of the common view, so the page frame finds its usual fields
// beside them. MailMailbox is set on the list page as well, where it holds an empty inbox.
tmpl::Value PageValue(const MailPage& p) {
  tmpl::Map map = ToValue(p.view).as_map();
  tmpl::List domains;
  for (const std::string& d : p.domains) domains.emplace_back(d);
  tmpl::List boxes;
  for (const auto& m : p.mailboxes) boxes.push_back(MailboxValue(m));
  tmpl::List messages;
  for (const auto& m : p.messages) messages.push_back(MessageValue(m));
  map.Set("MailDomains", std::move(domains));
  map.Set("MailActiveLimit", p.active_limit);
  map.Set("MailMaxLifetime", p.max_lifetime);
  map.Set("MailCustomPart", p.custom_part);
  map.Set("MailWorkspaceShare", p.workspace_share);
  map.Set("Mailboxes", std::move(boxes));
  map.Set("MailMailbox", MailboxValue(p.mailbox));
  map.Set("MailMessages", std::move(messages));
  return map;
}

// The signed-in page model with the service's domains and the workspace's mail plan. A plan that
// cannot be read leaves the figures at zero: the page still shows.
MailPage MailView(Server& s, const http::Request& r, const account::Account& account) {
  MailPage p;
  p.view = s.Build(r, account, "mail");
  // Without the service the page still gets a complete model, with the error set and no domains.
  // Callers must therefore test temp_mail_ themselves before they use it.
  const auto& mail = s.temp_mail();
  if (!mail) {
    p.view.Error = "Temporary mail is not configured on this control plane.";
    return p;
  }
  p.view.MailDomain = mail->domain;
  p.domains = mail->ReceivingDomains();
  // Falls back to the main domain so that the form has at least one to offer.
  if (p.domains.empty()) p.domains.push_back(mail->domain);
  if (mail->entitlements) {
    if (auto snap = mail->entitlements->Snapshot(RequestContext(r), account.id)) {
      p.active_limit = snap->Limit("mail.active_mailboxes");
      p.max_lifetime = snap->Limit("mail.max_lifetime_seconds");
      p.custom_part = snap->Has("mail.custom_local_part");
      p.workspace_share = snap->Has("mail.workspace_visibility");
    }
  }
  return p;
}

// Takes the session's one-shot message: one stored with "error:" in front is an error.
void ApplyMailFlash(Server& s, View& v, const http::Request& r) {
  // Taking the message also removes it, so this should run only for a page that is really going to
  // be shown. With no message waiting, an error set earlier in the view is left as it is.
  std::string flash = s.TakeFlash(r);
  if (flash.empty()) return;
  if (flash.starts_with("error:")) {
    // 6 is the length of "error:", so "error:No such inbox" shows as "No such inbox".
    v.Error = flash.substr(6);
  } else {
    v.Flash = std::move(flash);
  }
}

// One message of an inbox feed, keys in their fixed order; "code" and "links" only when found.
base::OrderedJson MailFeedMessage(const tempmail::Message& m) {
  base::OrderedJson j;
  j["id"] = m.id;
  j["subject"] = m.subject;
  j["textBody"] = m.text_body;
  j["envelopeSender"] = m.envelope_sender;
  j["hasHtml"] = m.has_html;
  j["attachmentCount"] = m.attachment_count;
  j["sizeBytes"] = m.size_bytes;
  j["receivedAt"] = base::FormatRFC3339(m.received_at);
  // An absent key, not an empty string, tells the script that no code was found. The same holds
  // for the links below.
  if (std::string code = m.VerificationCode(); !code.empty()) j["code"] = std::move(code);
  if (auto links = m.Links(); !links.empty()) j["links"] = std::move(links);
  return j;
}

// The feed of an inbox: its address, whether it receives, its expiry and its messages newest
// first, never cached.
void WriteMailboxFeed(Response& w, const std::vector<tempmail::Message>& messages,
                      const tempmail::Mailbox& m) {
  base::OrderedJson doc;
  doc["address"] = m.address;
  doc["deliverable"] = m.deliverable;
  doc["expiresAt"] = base::FormatRFC3339(m.expires_at);
  // Made an array from the start, so an inbox without messages gives [] and not null, and the
  // script can loop over it.
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& msg : messages) list.push_back(MailFeedMessage(msg));
  doc["messages"] = std::move(list);
  // The script polls the same address again and again, and a cached answer would hide new messages
  // from it.
  w.header().Set("Cache-Control", "no-store");
  WriteJSON(w, doc);
}

// The mailbox service's refusal as a plain-text answer with its status.
void MailFailure(Response& w, const base::Error& err) {
  Error(w, MailErrorMessage(err), APIStatusForMailError(err));
}

}  // namespace

void Server::HandleAgents(Response& w, http::Request& r, const account::Account& account) {
  View v = Build(r, account, "agents");
  // The page works without the mail service too. It then has no mail domain to show.
  if (temp_mail_) v.MailDomain = temp_mail_->domain;
  ApplyMailFlash(*this, v, r);
  Render(w, r, "agents", ToValue(v));
}

void Server::HandleMailboxes(Response& w, http::Request& r, const account::Account& account) {
  MailPage p = MailView(*this, r, account);
  if (temp_mail_) {
    auto principal = BrowserMailPrincipal(r);
    if (!principal) return Redirect(w, "/login", 303);
    // A failed listing becomes an error on the page, not an error status, so the rest of the page
    // remains usable.
    if (auto boxes = temp_mail_->ListMailboxes(RequestContext(r), *principal, kMailList)) {
      p.mailboxes = std::move(*boxes);
    } else {
      p.view.Error = std::string(MailErrorMessage(boxes.error()));
    }
  }
  // Runs after the listing, so a waiting error message replaces the one the listing may have set.
  ApplyMailFlash(*this, p.view, r);
  Render(w, r, "mail", PageValue(p));
}

void Server::HandleCreateMailbox(Response& w, http::Request& r, const account::Account&) {
  if (!temp_mail_) return Error(w, kMailUnavailable, 503);
  auto principal = BrowserMailPrincipal(r);
  if (!principal) return Redirect(w, "/login", 303);
  const http::Form& form = FormOf(r);
  std::optional<base::Duration> lifetime;
  // Text that is not a whole number and a number that TemporaryMailLifetime refuses both leave
  // lifetime empty, so a single check below covers the two cases.
  if (auto seconds = base::ParseInt(form.Value("lifetime_seconds"), 10, 64)) {
    lifetime = TemporaryMailLifetime(*seconds);
  }
  if (!lifetime) {
    SetFlash(r, "error:Choose a valid mailbox lifetime.");
    return Redirect(w, "/mail", 303);
  }
  // The principal goes along with the raw form values because the service, not this handler,
  // decides on the local part, domain and visibility. Changes use a context that carries the
  // caller's email, while the reading handlers use the plain request context.
  auto created = temp_mail_->CreateMailboxOn(MailRequestContext(r, principal->email),
                                             form.Value("local_part"), form.Value("domain"),
                                             *lifetime, *principal, form.Value("visibility"));
  if (!created) {
    SetFlash(r, "error:" + std::string(MailErrorMessage(created.error())));
    return Redirect(w, "/mail", 303);
  }
  // The message is shown by the page of the new inbox, since HandleMailbox takes the flash after
  // this redirect.
  SetFlash(r, "Mailbox created: " + created->address);
  Redirect(w, "/mail/" + created->id, 303);
}

void Server::HandleDeleteMailbox(Response& w, http::Request& r, const account::Account&) {
  if (!temp_mail_) return Error(w, kMailUnavailable, 503);
  auto principal = BrowserMailPrincipal(r);
  if (!principal) return Redirect(w, "/login", 303);
  // The id comes straight from the form. Whether this caller may delete that inbox is settled by
  // the service through the principal.
  auto deleted = temp_mail_->DeleteMailbox(MailRequestContext(r, principal->email),
                                           FormOf(r).Value("id"), *principal);
  // Both outcomes end in a redirect to the list, which shows the message once. Reloading that page
  // does not post the deletion again.
  if (deleted) {
    SetFlash(r, "Mailbox and its messages were permanently deleted.");
  } else {
    SetFlash(r, "error:" + std::string(MailErrorMessage(deleted.error())));
  }
  Redirect(w, "/mail", 303);
}

void Server::HandleMailbox(Response& w, http::Request& r, const account::Account& account) {
  if (!temp_mail_) return Error(w, kMailUnavailable, 503);
  std::string_view id = r.path;
  // For "/mail/abc/feed" this leaves "abc/feed", and the next steps mark it as a feed and leave
  // "abc". The min keeps a shorter path from cutting more than there is. The view points into
  // r.path, so that string must not change while id is in use.
  id.remove_prefix(std::min(id.size(), std::string_view("/mail/").size()));
  const bool feed = id.ends_with(kFeedSuffix);
  if (feed) id.remove_suffix(kFeedSuffix.size());
  // This comes after the suffix is removed, since the slash in "/feed" would otherwise refuse
  // every feed. "/mail//feed" leaves an empty id and gets a 404.
  if (id.empty() || id.find('/') != std::string_view::npos) return NotFound(w, r);
  auto principal = BrowserMailPrincipal(r);
  if (!principal) {
    // A script would follow the redirect and receive the sign-in page in place of JSON, so the
    // feed gets a plain 401.
    if (feed) return Error(w, "session expired", 401);
    return Redirect(w, "/login", 303);
  }
  // The inbox is fetched before its messages, so an unknown id is turned into the usual 404 page.
  // Other refusals keep the status that matches the service's error.
  auto box = temp_mail_->Mailbox(RequestContext(r), id, *principal);
  if (!box) {
    if (box.error().Is(tempmail::kMailboxNotFound)) return NotFound(w, r);
    return MailFailure(w, box.error());
  }
  auto messages = temp_mail_->Messages(RequestContext(r), id, kMailList, *principal);
  if (!messages) return MailFailure(w, messages.error());
  // The feed leaves before the page model is built. Polling therefore skips that work and, more
  // importantly, does not use up a flash message meant for the next page.
  if (feed) return WriteMailboxFeed(w, *messages, *box);

  MailPage p = MailView(*this, r, account);
  // Moving is possible only here, because the feed branch above still needs both values.
  p.mailbox = std::move(*box);
  p.messages = std::move(*messages);
  ApplyMailFlash(*this, p.view, r);
  Render(w, r, "mailbox", PageValue(p));
}

void Server::RegisterMailPageRoutes(Routes& routes) {
  // Unlike the helpers of the same name for the access and billing routes, this one already
  // includes the guard, so it must not be wrapped in it again.
  auto page = [this](void (Server::*h)(Response&, http::Request&, const account::Account&)) {
    return Guard([this, h](Response& w, http::Request& r, const account::Account& a) {
      (this->*h)(w, r, a);
    });
  };
  routes.Handle("/agents", AllowMethods(page(&Server::HandleAgents), {"GET", "HEAD"}));
  routes.Handle("/mail", AllowMethods(page(&Server::HandleMailboxes), {"GET", "HEAD"}));
  routes.Handle("/mail/create", AllowMethods(page(&Server::HandleCreateMailbox), {"POST"}));
  routes.Handle("/mail/delete", AllowMethods(page(&Server::HandleDeleteMailbox), {"POST"}));
  // A feed is read by a script, which cannot follow the guard's way to the sign-in page: without
  // a session it gets 401, on which the script stops and asks for a reload.
  PlainHandler inbox = page(&Server::HandleMailbox);
  routes.Handle("/mail/",
                AllowMethods(
                    [this, inbox](Response& w, http::Request& r) {
                      // Only feeds are checked ahead of the guard. Other inbox pages go on to it
                      // and get its normal way to the sign-in page. The handler is captured by
                      // copy because the local variable is gone once registration ends.
                      if (std::string_view(r.path).ends_with(kFeedSuffix) && !Current(r)) {
                        return Error(w, "session expired", 401);
                      }
                      inbox(w, r);
                    },
                    {"GET", "HEAD"}));
}

}  // namespace zolmer::control
