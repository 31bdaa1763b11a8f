#pragma once

#include <QString>

// Host names of the service that a deployment (or a test configuration)
// sets. Defaults are the brand's own; each can be replaced by the
// environment variable named in the comment, by the settings key
// "hosts/<name>", or in code through setServiceHosts().
struct ServiceHosts
{
    QString web;         // YELVO_WEB_HOST, "hosts/web"
    QString fileService; // YELVO_FILE_SERVICE_HOST, "hosts/fileService"
    QString download;    // YELVO_DOWNLOAD_HOST, "hosts/download"
    QString upload;      // YELVO_UPLOAD_HOST, "hosts/upload"
    QString tasks;       // YELVO_TASKS_HOST, "hosts/tasks"
    QString api;         // YELVO_API_HOST, "hosts/api"
    QString development; // YELVO_DEVELOPMENT_HOST, "hosts/development"
    QString update;      // YELVO_UPDATE_HOST, "hosts/update" (the software-update server)
    QString stats;       // YELVO_STATS_HOST, "hosts/stats" (the upload statistics service)
    // YELVO_NOTIFICATIONS_HOST, "hosts/notifications": the push service's base
    // address ("wss://host[:port]"; "ws://" only on loopback).
    QString notifications;

    static ServiceHosts defaults();
};

// The hosts in use: read once per process (environment over settings over defaults).
ServiceHosts serviceHosts();
// Replaces the hosts for the rest of the process (tests, deployment tools).
void setServiceHosts(const ServiceHosts &hosts);
