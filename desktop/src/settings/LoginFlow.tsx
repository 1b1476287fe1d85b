// The login screen and the deploy guide as one view for the root
// controller: the guide replaces the login card while it is open, and going
// back shows a fresh login screen.

import { useState } from "react";
import { DeployGuide } from "./DeployGuide";
import { LoginScreen, type LoginScreenProps } from "./LoginScreen";

export type LoginFlowProps = Omit<LoginScreenProps, "onShowGuide">;

export function LoginFlow(props: LoginFlowProps) {
  const [guide, setGuide] = useState(false);
  if (guide) return <DeployGuide onBack={() => setGuide(false)} />;
  return <LoginScreen {...props} onShowGuide={() => setGuide(true)} />;
}
