<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fi">
<context>
    <name>YLocale::YTrans</name>
    <message>
        <source>yelvocloud.longname</source>
        <translation>Yelvocloud</translation>
    </message>
    <message>
        <source>View folder online...</source>
        <translation>Katso kansio verkossa...</translation>
    </message>
    <message>
        <source>View file online...</source>
        <translation>Katso tiedosto verkossa...</translation>
    </message>
    <message>
        <source>Share this folder...</source>
        <translation>Jaa tämä kansio...</translation>
    </message>
    <message>
        <source>Share this file...</source>
        <translation>Jaa tämä tiedosto...</translation>
    </message>
    <message>
        <source>View shared folder options...</source>
        <translation>Kansioiden jakoasetukset...</translation>
    </message>
</context>
</TS>
