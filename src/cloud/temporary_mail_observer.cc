/*
 * Passes outcomes unchanged to a metrics runtime held by reference, which must outlive the
 * observer.
 */
#include "cloud/temporary_mail_observer.h"

namespace zolmer::cloud {

void TemporaryMailObserver::TemporaryMail(std::string_view operation, std::string_view outcome) {
  rt_.TemporaryMail(operation, outcome);
}

}  // namespace zolmer::cloud
