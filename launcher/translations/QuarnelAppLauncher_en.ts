<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>QWidget</name>
    <message>
        <source>applications.error.failedtomountfile</source>
        <translation>The file server share of %1 could not be mounted.</translation>
    </message>
    <message>
        <source>applications.error.applicationnotfound</source>
        <translation>The application %1 was not found.</translation>
    </message>
    <message>
        <source>applications.error.failedtoopenfile</source>
        <translation>The file of %1 could not be opened.</translation>
    </message>
    <message>
        <source>applications.error.UpgradeToLatestSyncer</source>
        <translation>Please install the latest Corvane sync agent to open %1.</translation>
    </message>
    <message>
        <source>applications.error.filemightrun</source>
        <translation>%1 is a program, a script or a desktop entry: it is not opened from a link.</translation>
    </message>
</context>
<context>
    <name>SelectApplicationDialog</name>
    <message>
        <source>applications.caption.chooseapplicationtoopenfile</source>
        <translation>Choose the application to open the file with.</translation>
    </message>
    <message>
        <source>applications.caption.file</source>
        <translation>File: %1</translation>
    </message>
    <message>
        <source>applications.button.add</source>
        <translation>Add...</translation>
    </message>
    <message>
        <source>applications.button.edit</source>
        <translation>Edit...</translation>
    </message>
    <message>
        <source>applications.button.remove</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>application.button.open</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>application.button.cancel</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>EditApplicationDialog</name>
    <message>
        <source>applications.info.newpathforapplication</source>
        <translation>New path for the application %1:</translation>
    </message>
    <message>
        <source>applications.button.browse</source>
        <translation>Browse...</translation>
    </message>
    <message>
        <source>applications.button.accept</source>
        <translation>Accept</translation>
    </message>
    <message>
        <source>applications.button.cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>applications.browse.selectapplication</source>
        <translation>Select Application</translation>
    </message>
</context>
<context>
    <name>ApplicationTableModel</name>
    <message>
        <source>applications.column.name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>applications.column.path</source>
        <translation>Path</translation>
    </message>
</context>
</TS>
