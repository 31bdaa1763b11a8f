/*
 * Separates what the client asks about its brand from the brand that answers. Callers go through
 * WhiteLabel::instance() and see only the abstract interface, while wl_yelvocloud supplies the
 * values. Every getter is const and returns by value, and neither class has a data member, so
 * there is no state to share or to set up before the first call.
 */
#pragma once

#include "servicehosts.h"

#include <QString>
#include <QUuid>

// The brand table: every product name, colour, web address and file name of
// the brand this client is built for.
class WhiteLabel
{
public:
    // Returns the same object on every call; the caller must not delete it.
    static WhiteLabel *instance();
    // Virtual so that deleting through a WhiteLabel pointer would run the derived destructor.
    virtual ~WhiteLabel() = default;

    // The getters are pure virtual: a value added here must be implemented in wl_yelvocloud too,
    // or that class becomes abstract and instance() no longer compiles.
    virtual QString organizationDomain() const = 0;
    virtual QString companyName() const = 0;
    virtual QString organizationName() const = 0;
    virtual QString applicationName() const = 0;
    virtual QString logFileName() const = 0;
    virtual QString tempFolderName() const = 0;
    virtual QString brandCode() const = 0;
    virtual QString productName() const = 0;
    virtual QString productNameShort() const = 0;
    virtual QString supportEmail() const = 0;
    virtual QString termsUrl() const = 0;
    virtual QString billingUrl() const = 0;
    virtual QString inviteUrl() const = 0;
    virtual QString codeUrl() const = 0;
    virtual QString webHost() const = 0;
    virtual QString webHostShare() const = 0;
    virtual QString photosProductName() const = 0;
    virtual bool flag17() const = 0;
    // This name and the next belong to the start-at-login entry. YWSettings uses the same Brand
    // constant as this getter when it writes, finds and removes that entry.
    virtual QString runValueOrganization() const = 0;
    virtual QString runValueApplication() const = 0;
    virtual QString updateChannelKey() const = 0;
    virtual QString linksApiKey() const = 0;
    // The interface colours here are "#" and six hexadecimal digits, a form that QColor accepts as
    // text.
    virtual QString borderColor() const = 0;
    virtual QString backgroundColor() const = 0;
    virtual QString baseColor() const = 0;
    virtual QString baseColorAlt() const = 0;
    virtual QString fileServiceHost() const = 0;
    virtual QString syncFolderName() const = 0;
    virtual QString introductionPdfUrl() const = 0;
    virtual QString introductionPdfName() const = 0;
    virtual bool flag30() const = 0;
    virtual QString constant31() const = 0;
    virtual QString accentColor() const = 0;
    // Returned as a QUuid rather than text, so a caller that needs a certain spelling has to
    // choose the format in toString().
    virtual QUuid shellFolderGuid() const = 0;
    virtual QString setupHelperExeName() const = 0;
    // Unlike the interface colours above, the four setup helper colours carry no leading "#", so
    // code that hands them to QColor has to add it.
    virtual QString setupHelperColor1() const = 0;
    virtual QString setupHelperColor2() const = 0;
    virtual QString setupHelperColor3() const = 0;
    virtual QString setupHelperColor4() const = 0;

    // Whether the brand has its own navigation-button and toolbar images.
    virtual bool hasBrandImages() const = 0;
    // Whether the main window shows the brand logo in its navigation bar.
    virtual bool showLogo() const = 0;

protected:
    // Protected, so that only a derived brand class can be constructed.
    WhiteLabel() = default;
};

// The single brand implementation. Its constructor is private, which leaves WhiteLabel::instance()
// as the way to reach an object, while the two static helpers can be called without one.
class wl_yelvocloud : public WhiteLabel
{
public:
    QString organizationDomain() const override;
    QString companyName() const override;
    QString organizationName() const override;
    QString applicationName() const override;
    QString logFileName() const override;
    QString tempFolderName() const override;
    QString brandCode() const override;
    QString productName() const override;
    QString productNameShort() const override;
    QString supportEmail() const override;
    QString termsUrl() const override;
    QString billingUrl() const override;
    QString inviteUrl() const override;
    QString codeUrl() const override;
    QString webHost() const override;
    QString webHostShare() const override;
    QString photosProductName() const override;
    bool flag17() const override;
    QString runValueOrganization() const override;
    QString runValueApplication() const override;
    QString updateChannelKey() const override;
    QString linksApiKey() const override;
    QString borderColor() const override;
    QString backgroundColor() const override;
    QString baseColor() const override;
    QString baseColorAlt() const override;
    QString fileServiceHost() const override;
    QString syncFolderName() const override;
    QString introductionPdfUrl() const override;
    QString introductionPdfName() const override;
    bool flag30() const override;
    QString constant31() const override;
    QString accentColor() const override;
    QUuid shellFolderGuid() const override;
    QString setupHelperExeName() const override;
    QString setupHelperColor1() const override;
    QString setupHelperColor2() const override;
    QString setupHelperColor3() const override;
    QString setupHelperColor4() const override;
    bool hasBrandImages() const override;
    bool showLogo() const override;

    // The program's full path with "\" separators followed by ",0": the icon
    // reference written for the file manager's entry of the sync folder.
    static QString iconLocation();

    // The photos product name for an interface language; exposed for tests.
    static QString photosProductNameFor(const QString &language);

private:
    // Lets WhiteLabel::instance() use the private constructor; friendship is not inherited, so
    // this gives other brand classes no access.
    friend class WhiteLabel;
    wl_yelvocloud() = default;
};
